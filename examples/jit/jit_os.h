// The operating-system services of the JIT example: the library by path, its
// exports by name, unwind data for generated code, and a stack walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jit_os {

std::string exe_dir();
std::string library_path();
void* load_library(const std::string& path, std::string& error);
void* symbol(void* lib, const char* name);
// Standard output byte for byte (no CR LF translation).
void binary_stdout();

// Unwind data of one generated function with the fixed frame of
// jit_emit.cpp (push rbp, push rbx, sub rsp; RBP is no frame pointer): the
// code offsets after each instruction that moves RSP or saves a register.
struct FrameMarks {
    uint32_t after_push_rbp, after_push_rbx, after_sub_rsp;  // prologue
    uint32_t after_add_rsp, after_pop_rbx, after_pop_rbp;    // epilogue
    uint32_t frame_bytes;  // what sub rsp takes
    uint32_t code_size;    // end of the instructions
};
// Windows finds the record by a 32-bit offset from the code's start, so it is
// emitted into the code (4-byte aligned); elsewhere this is empty.
std::vector<uint8_t> unwind_record_in_code(const FrameMarks& marks);
// Registers the frame of the function at `code` (record_offset: where the
// record above was emitted). Returns a handle for unregister_unwind.
void* register_unwind(uintptr_t code, const FrameMarks& marks, uint32_t record_offset);
void unregister_unwind(void* handle);

// Whether the platform's unwinder finds unwind data for the code at `pc`.
bool unwind_data_found(uintptr_t pc);

// Read-write-execute memory within +-2 GiB of `target` (a rel32 call reaches
// it), or null; for measurements of call forms.
void* alloc_code_near(const void* target, size_t size);
void free_code(void* code, size_t size);

// Return addresses of the calling thread's stack, innermost first.
std::vector<uintptr_t> stack_walk();

}  // namespace jit_os
