// JPEG through libjpeg-turbo. Errors arrive by longjmp, so the two functions
// that call setjmp (jpeg_begin, jpeg_finish) hold nothing with a destructor;
// the output buffer is sized in between, in plain C++.
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#include "image_decode.h"

namespace vg {

namespace {

struct Reader {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    bool created;
    bool cmyk;
};

Reader* reader_of(j_common_ptr cinfo) { return reinterpret_cast<Reader*>(cinfo); }

void on_error(j_common_ptr cinfo) { std::longjmp(reader_of(cinfo)->jump, 1); }

// Data that ends (or hits a marker) before the image does is refused rather
// than padded with gray; other warnings about odd but readable data pass.
void on_message(j_common_ptr cinfo, int level) {
    int code = cinfo->err->msg_code;
    if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) std::longjmp(reader_of(cinfo)->jump, 1);
}

void on_output(j_common_ptr) {}

// Progressive files may carry any number of scans, each a pass over every
// block; past the cap the file is refused.
void on_progress(j_common_ptr cinfo) {
    if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans)
        std::longjmp(reader_of(cinfo)->jump, 1);
}

// Sequential Huffman data codes every block with at least 2 bits (a DC code
// and an end of block), so the file must hold that much after the header.
bool holds_its_blocks(j_decompress_ptr cinfo) {
    if (cinfo->progressive_mode || cinfo->arith_code) return true;
    uint64_t blocks = 0;
    for (int i = 0; i < cinfo->num_components; ++i)
        blocks += (uint64_t)cinfo->comp_info[i].width_in_blocks * cinfo->comp_info[i].height_in_blocks;
    return (uint64_t)cinfo->src->bytes_in_buffer * 4 >= blocks;
}

bool jpeg_begin(Reader* r, const uint8_t* data, size_t size) {
    j_decompress_ptr cinfo = &r->cinfo;
    cinfo->err = jpeg_std_error(&r->err);
    r->err.error_exit = on_error;
    r->err.emit_message = on_message;
    r->err.output_message = on_output;
    if (setjmp(r->jump)) return false;
    jpeg_create_decompress(cinfo);
    r->created = true;
    cinfo->mem->max_memory_to_use = kMaxJpegMemory;
    r->progress.progress_monitor = on_progress;
    cinfo->progress = &r->progress;
    jpeg_mem_src(cinfo, data, (unsigned long)size);
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
    if (!image_size_allowed(cinfo->image_width, cinfo->image_height) || !holds_its_blocks(cinfo)) return false;
    switch (cinfo->jpeg_color_space) {
        case JCS_GRAYSCALE:
        case JCS_RGB:
        case JCS_YCbCr: cinfo->out_color_space = JCS_EXT_RGBA; break;
        case JCS_CMYK:
        case JCS_YCCK:
            cinfo->out_color_space = JCS_CMYK;
            r->cmyk = true;
            break;
        default: return false;
    }
    jpeg_start_decompress(cinfo);
    return cinfo->output_components == 4 && cinfo->output_width == cinfo->image_width &&
           cinfo->output_height == cinfo->image_height;
}

bool jpeg_finish(Reader* r, uint8_t* out) {
    j_decompress_ptr cinfo = &r->cinfo;
    if (setjmp(r->jump)) return false;
    size_t stride = (size_t)cinfo->output_width * 4;
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW rows[16];
        JDIMENSION n = cinfo->output_height - cinfo->output_scanline;
        if (n > 16) n = 16;
        for (JDIMENSION i = 0; i < n; ++i) rows[i] = out + (cinfo->output_scanline + i) * stride;
        if (jpeg_read_scanlines(cinfo, rows, n) == 0) return false;
    }
    return true;
}

// Adobe CMYK (and YCCK, which libjpeg turns into CMYK) holds inverted ink
// values: each colour is its value scaled by K, alpha opaque.
void cmyk_to_rgba(uint8_t* p, size_t pixels) {
    auto scale = [](unsigned x, unsigned k) {
        unsigned t = x * k + 128;
        return (uint8_t)((t + (t >> 8)) >> 8);
    };
    for (size_t i = 0; i < pixels; ++i, p += 4) {
        unsigned k = p[3];
        p[0] = scale(p[0], k);
        p[1] = scale(p[1], k);
        p[2] = scale(p[2], k);
        p[3] = 255;
    }
}

struct ReaderGuard {
    Reader* r;
    ~ReaderGuard() {
        if (r->created) jpeg_destroy_decompress(&r->cinfo);
    }
};

}  // namespace

std::optional<Image> decode_jpeg(const uint8_t* data, size_t size) {
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return std::nullopt;
    Reader r;
    std::memset(&r, 0, sizeof r);
    ReaderGuard guard{&r};
    if (!jpeg_begin(&r, data, size)) return std::nullopt;
    Image img;
    img.width = (int)r.cinfo.output_width;
    img.height = (int)r.cinfo.output_height;
    img.rgba.resize((size_t)img.width * img.height * 4);
    if (!jpeg_finish(&r, img.rgba.data())) return std::nullopt;
    if (r.cmyk) cmyk_to_rgba(img.rgba.data(), (size_t)img.width * img.height);
    return img;
}

}  // namespace vg
