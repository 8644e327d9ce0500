// The demo host: loads velmor_dynload at run time, resolves its exports by
// name as a JIT host does, and plays a small guest program through them the
// way JIT-compiled code calls them. The reference graphics runtime is found
// by the library's own search.
//
//   velmor_demo <output-dir> [font-file]
//
// Writes <output-dir>/frame.png, tone.wav, evidence.tsv and storage/.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "demo_os.h"
#include "velmor_dynload.h"

namespace {

// The exports the guest program uses, resolved by name.
#define DEMO_EXPORTS(X)                          \
    X(velmor_jit_upsert_string_literal)          \
    X(velmor_jit_print_string)                   \
    X(velmor_jit_print_i32)                      \
    X(velmor_jit_register_global_i32_ptr)        \
    X(velmor_jit_global_i32_load)                \
    X(velmor_jit_global_i32_store)               \
    X(velmor_jit_global_f32_load)                \
    X(velmor_jit_register_global_i32_array)      \
    X(velmor_jit_register_global_f32_array)      \
    X(velmor_jit_register_global_u8_array)       \
    X(velmor_jit_global_i32_array_store)         \
    X(velmor_jit_collection_i32_store)           \
    X(velmor_jit_sprite_load_from)               \
    X(velmor_jit_gfx_load_sprite)                \
    X(velmor_jit_load_font)                      \
    X(velmor_jit_measure_text)                   \
    X(velmor_jit_text_run_load_from)             \
    X(velmor_jit_gfx_dump_png)                   \
    X(velmor_jit_gfx_poll_reload)                \
    X(velmor_jit_storage_save_i32)               \
    X(velmor_jit_storage_load_i32)               \
    X(velmor_jit_audio_init)                     \
    X(velmor_jit_audio_push_f32_interleaved)     \
    X(velmor_jit_audio_get_queued_frames)        \
    X(velmor_jit_audio_get_sample_rate)          \
    X(velmor_jit_audio_shutdown)                 \
    X(velmor_jit_render_v2_trace)                \
    X(velmor_get_time_ms)

// One function pointer per entry in DEMO_EXPORTS. decltype takes the type from the header without
// referencing the symbol at link time, so the program needs no import of the library. main fills
// the fields from the same list, so a name added there gains both its field and its lookup.
struct Api {
#define DEMO_FIELD(name) decltype(&::name) name = nullptr;
    DEMO_EXPORTS(DEMO_FIELD)
#undef DEMO_FIELD
};

Api api;

// 32-bit FNV-1a: XOR in a byte, then multiply by the prime, with unsigned wraparound. The cast to
// unsigned char stops bytes above 127 from being sign-extended. The result is reused as a signed
// id, so many ids are negative: "a" hashes to 0xE40C292C.
constexpr int32_t fnv(const char* s) {
    uint32_t h = 2166136261u;
    for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
    return static_cast<int32_t>(h);
}

void host(const std::string& line) {
    std::printf("[host] %s\n", line.c_str());
    // Flushing each line keeps host messages from waiting in the stdio buffer while the library
    // prints guest output.
    std::fflush(stdout);
}

// Literal ids are the guest compiler's choice; the demo numbers them.
int32_t literal(int32_t id, const std::string& text) {
    // Handing back the id lets a registration sit inside the argument list of the call that uses
    // it. Once registered, an id can be passed bare, as main does with 30, 31 and 40.
    api.velmor_jit_upsert_string_literal(id, text.c_str());
    return id;
}

void guest_print(int32_t id, const std::string& text) { api.velmor_jit_print_string(literal(id, text)); }

// A 32 x 32 BMP (24-bit) with a diagonal gradient: the demo's own sprite.
void write_sprite_bmp(const std::string& path) {
    // BMP rows are padded to a multiple of four bytes. Here 32 * 3 = 96 already is one, so no
    // padding is written; a width such as 33 would need it.
    const int w = 32, h = 32, row = w * 3;
    // The buffer holds 54 header bytes and 96 * 32 pixel bytes, 3126 in total. The zero fill
    // supplies the header fields not set below, such as the reserved words and the compression
    // mode.
    std::vector<uint8_t> f(54 + row * h, 0);
    // Writes the value low byte first, as BMP requires, whatever the byte order of the machine.
    auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i)); };
    f[0] = 'B';
    f[1] = 'M';
    put32(2, static_cast<uint32_t>(f.size()));
    // Pixels start after the 14-byte file header and the 40-byte info header, and 14 + 40 = 54.
    put32(10, 54);
    put32(14, 40);
    put32(18, w);
    // A positive height means the rows are stored bottom-up, so y = 0 in the loop below is the
    // lowest row of the picture.
    put32(22, h);
    // Planes and bits per pixel are 16-bit fields; setting the low byte is enough because the high
    // byte is already zero.
    f[26] = 1;
    f[28] = 24;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &f[54 + y * row + x * 3];
            // With x and y at most 31 no channel overflows a byte: blue falls from 255 to 7, green
            // reaches 248, and red reaches 62 * 4 = 248.
            p[0] = uint8_t(255 - x * 8);  // blue
            p[1] = uint8_t(y * 8);        // green
            p[2] = uint8_t((x + y) * 4);  // red
        }
    }
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out) {
        std::fwrite(f.data(), 1, f.size(), out);
        std::fclose(out);
    }
}

// A version-5 draw list: a frame record, two kind-1 items, one kind-3 item
// with bytes, flags 3.
struct DrawList {
    // The three sizes must match the counts that trace_frame registers and passes on. The elements
    // start at zero, so entries trace_frame does not write stay zero.
    std::vector<int32_t> header = std::vector<int32_t>(34608);
    std::vector<float> values = std::vector<float>(125060);
    std::vector<uint8_t> bytes = std::vector<uint8_t>(65536);
};

// Fills the list, registers its three arrays under hashed names, then asks for a trace by those
// ids. Registration hands over raw pointers into the vectors, so they must not be resized or freed
// while the ids are in use.
int32_t trace_frame(DrawList& d, int32_t score) {
    d.header[0] = 0x47584631;
    d.header[1] = 5;
    d.header[2] = 3;
    d.header[3] = 2;   // kind-1 items
    d.header[7] = 1;   // kind-3 items
    d.header[9] = 64;  // bytes kind-3 items may use
    d.values[0] = 640.0f;
    d.values[1] = 480.0f;
    d.values[2] = 1.0f;
    d.values[3] = static_cast<float>(score);
    // Fills values[4] to values[19] with 0, 1.5, 3 and so on up to 22.5.
    for (int i = 0; i < 16; ++i) d.values[4 + i] = static_cast<float>(i) * 1.5f;
    const char* label = "SCORE";
    // Copies five letters without a NUL; the text is delimited by the offset and length in
    // header[12321] and header[12322].
    std::memcpy(d.bytes.data(), label, 5);
    d.header[12320] = 7;  // word a
    d.header[12321] = 0;  // offset
    d.header[12322] = 5;  // length
    // Registration must come before the trace call, which receives ids and lengths but no
    // pointers.
    api.velmor_jit_register_global_i32_array(fnv("frame.header"), 0, d.header.data(), 34608);
    api.velmor_jit_register_global_f32_array(fnv("frame.values"), 0, d.values.data(), 125060);
    api.velmor_jit_register_global_u8_array(fnv("frame.bytes"), 0, d.bytes.data(), 65536);
    return api.velmor_jit_render_v2_trace(fnv("frame.header"), 34608, fnv("frame.values"), 125060,
                                          fnv("frame.bytes"), 65536);
}

std::string hex32(int32_t v) {
    char b[16];
    // The unsigned cast prints the bit pattern of a negative value, so -1 becomes 0xFFFFFFFF. That
    // is ten characters plus the NUL, which fits in b.
    std::snprintf(b, sizeof b, "0x%08X", static_cast<uint32_t>(v));
    return b;
}

// The graphics part of the guest program: a sprite into the player record,
// a font and a measured title run. Returns the sprite handle.
int32_t graphics_part(const std::string& sprite_path, const std::string& font_path) {
    const int32_t player = fnv("player"), title = fnv("title");
    // The call returns a status, and the sprite itself arrives in the globals player.handle and
    // player.width, which the demo never binds. FNV-1a runs byte by byte, so the id of
    // "player.handle" can be reached by continuing the hash from the id of "player".
    int32_t ok = api.velmor_jit_sprite_load_from(player, -1, 0, literal(20, sprite_path), 32, 32);
    int32_t handle = api.velmor_jit_global_i32_load(fnv("player.handle"));
    host("sprite_load_from -> " + std::to_string(ok) + ", player.handle = " + std::to_string(handle) +
         ", player.width = " + std::to_string(api.velmor_jit_global_i32_load(fnv("player.width"))));
    int32_t font = api.velmor_jit_load_font(literal(21, font_path), 24);
    host("load_font -> " + std::to_string(font));
    float width = api.velmor_jit_measure_text(font, literal(22, "Velmor"));
    host("measure_text(\"Velmor\") -> " + std::to_string(width));
    // Follows the same pattern as the sprite: the result is read from title.handle, title.width
    // and title.height, the last two as floats.
    ok = api.velmor_jit_text_run_load_from(title, -1, 0, font, literal(23, "High score"));
    host("text_run_load_from -> " + std::to_string(ok) + ", title.handle = " +
         std::to_string(api.velmor_jit_global_i32_load(fnv("title.handle"))) + ", title.width = " +
         std::to_string(api.velmor_jit_global_f32_load(fnv("title.width"))) + ", title.height = " +
         std::to_string(api.velmor_jit_global_f32_load(fnv("title.height"))));
    host("poll_reload -> " + std::to_string(api.velmor_jit_gfx_poll_reload(handle)));
    return handle;
}

}  // namespace

// Exits with 2 for bad usage and 1 when the library or one of its exports cannot be found. Later
// failures are printed and the program goes on to return 0.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: velmor_demo <output-dir> [font-file]\n");
        return 2;
    }
    const std::string out = argv[1];
    const std::string font_path = argc > 2 ? argv[2] : demo_os::default_font_path();
    // The output directory comes first because make_dir creates a single level and storage lies
    // inside it.
    demo_os::make_dir(out);
    demo_os::make_dir(demo_os::join(out, "storage"));
    // These variables are set before the library is loaded, so they are in place whenever it first
    // reads them.
    demo_os::set_env("VELMOR_STORAGE_DIR", demo_os::join(out, "storage"));
    demo_os::set_env("VELMOR_AUDIO_CAPTURE", demo_os::join(out, "tone.wav"));
    // An inherited value could put the first graphics pass into evidence mode, and an old
    // evidence.tsv could mix with this run's records.
    demo_os::unset_env("VELMOR_ASSET_EXTERN_SEAM_EVIDENCE");
    std::remove(demo_os::join(out, "evidence.tsv").c_str());

    std::string error;
    // The library is never unloaded, so the pointers in api stay valid until the process ends.
    void* lib = demo_os::load_dynload(error);
    if (lib == nullptr) {
        std::fprintf(stderr, "cannot load velmor_dynload: %s\n", error.c_str());
        return 1;
    }
    host("loaded " + demo_os::library_name());
// The return inside the macro leaves main at the first missing export, so no api pointer is null
// once the list has been expanded.
#define DEMO_RESOLVE(name)                                                                 \
    api.name = reinterpret_cast<decltype(api.name)>(demo_os::symbol(lib, #name));          \
    if (api.name == nullptr) {                                                             \
        std::fprintf(stderr, "export missing: %s\n", #name);                               \
        return 1;                                                                          \
    }
    DEMO_EXPORTS(DEMO_RESOLVE)
#undef DEMO_RESOLVE
    host("resolved the exports by name");

    // Host globals: the score lives in host memory, bound once.
    static int32_t score_cell = 0;
    const int32_t score = fnv("score");
    // The library receives the address of score_cell, whose static storage keeps it valid. Stores
    // through the id reach this variable, which is why it can be printed directly further down.
    api.velmor_jit_register_global_i32_ptr(score, &score_cell);

    // ---- The guest program -------------------------------------------------
    guest_print(1, "Hello from Velmor!\n");
    // Adds 10, 20 and 30, so the score ends at 60.
    for (int round = 1; round <= 3; ++round) {
        api.velmor_jit_global_i32_store(score, api.velmor_jit_global_i32_load(score) + round * 10);
    }
    guest_print(2, "score: ");
    api.velmor_jit_print_i32(api.velmor_jit_global_i32_load(score));
    guest_print(3, "\n");
    host("host cell holds " + std::to_string(score_cell));

    // A UTF-8 buffer global: the greeting's name, spelt into an array.
    const int32_t name = fnv("name");
    const char* who = "Ada";
    // Stores one character per element of field 0. The array is not registered by the demo; the id
    // alone identifies it.
    for (int i = 0; i < 3; ++i) api.velmor_jit_global_i32_array_store(name, 0, i, who[i]);
    // Field 1 is the length. Setting it to 3 tells print_string how much of the buffer is text, so
    // it must follow the characters and precede the print.
    api.velmor_jit_collection_i32_store(name, 1, 3);
    guest_print(4, "player: ");
    // print_string is given the id of a global here, not a literal's id as in guest_print.
    api.velmor_jit_print_string(name);
    guest_print(3, "\n");

    const std::string sprite_path = demo_os::join(out, "sprite.bmp");
    write_sprite_bmp(sprite_path);
    graphics_part(sprite_path, font_path);

    // High score through storage: save, then load it back.
    int32_t saved = api.velmor_jit_storage_save_i32(literal(30, "demo"), literal(31, "high_score"),
                                                    api.velmor_jit_global_i32_load(score));
    // The names were registered by the save above, so their bare ids suffice. The fallback of -1
    // cannot be confused with the saved score of 60.
    int32_t loaded = api.velmor_jit_storage_load_i32(30, 31, -1);
    host("storage save -> " + std::to_string(saved) + ", load -> " + std::to_string(loaded));

    // A short tone (0.25 s of 440 Hz, stereo) through the push queue.
    if (api.velmor_jit_audio_init(48000, 2, 512) == 1) {
        // 12000 frames at 48000 Hz last 0.25 s. Each stereo frame takes two floats, so tone holds
        // 24000.
        const int frames = 12000;
        static std::vector<float> tone(2 * frames);
        for (int i = 0; i < frames; ++i) {
            float s = 0.25f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 48000.0f);
            // Both channels get the same sample, at 2 * i and 2 * i + 1.
            tone[2 * i] = tone[2 * i + 1] = s;
        }
        // Registration counts floats, 24000, while the push below counts frames, 12000.
        api.velmor_jit_register_global_f32_array(fnv("tone"), 0, tone.data(), 2 * frames);
        int32_t pushed = api.velmor_jit_audio_push_f32_interleaved(fnv("tone"), frames);
        host("audio at " + std::to_string(api.velmor_jit_audio_get_sample_rate()) + " Hz, pushed " +
             std::to_string(pushed) + " frames");
        int32_t t0 = api.velmor_get_time_ms();
        // Waits for the queue to drain, for at most about 3 s, so a stalled device cannot hang the
        // demo. Unsigned subtraction keeps the elapsed time right when the clock passes the
        // int32_t limit: from 0x7FFFFFFF to 0x80000013 is 20 ms.
        while (api.velmor_jit_audio_get_queued_frames() > 0 &&
               static_cast<int32_t>(static_cast<uint32_t>(api.velmor_get_time_ms()) - static_cast<uint32_t>(t0)) < 3000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // An empty queue means the frames have been taken, not that they have been fully played,
        // so the last ones get a little more time before shutdown.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        api.velmor_jit_audio_shutdown();
        host("tone played and captured");
    } else {
        host("audio init failed");
    }

    // Static storage keeps the vectors alive after their addresses have been registered.
    static DrawList draw;
    int32_t trace = trace_frame(draw, api.velmor_jit_global_i32_load(score));
    host("render trace " + hex32(trace));
    int32_t dumped = api.velmor_jit_gfx_dump_png(literal(40, demo_os::join(out, "frame.png")));
    host("dump_png -> " + std::to_string(dumped));

    // ---- The graphics part again, in evidence mode ---------------------------
    demo_os::set_env("VELMOR_ASSET_EXTERN_SEAM_EVIDENCE", demo_os::join(out, "evidence.tsv"));
    host("evidence mode on");
    int32_t evidence_sprite = graphics_part(sprite_path, font_path);
    // Literal 40 still names the frame.png path registered for the first dump.
    host("dump_png -> " + std::to_string(api.velmor_jit_gfx_dump_png(40)) + ", sprite " +
         std::to_string(evidence_sprite));
    demo_os::unset_env("VELMOR_ASSET_EXTERN_SEAM_EVIDENCE");
    host("evidence mode off");

    guest_print(5, "Goodbye!\n");
    host("demo finished");
    return 0;
}
