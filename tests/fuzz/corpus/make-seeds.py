#!/usr/bin/python3
# Writes the seed files of the runtime's fuzz targets (sprite_load, font_load,
# audio_load): copies of small real files from Debian packages and tiny files
# made here. Needs python3-pil, python3-fonttools, libharfbuzz-bin (hb-subset),
# vorbis-tools (oggenc) and the packages named in README.md. The seeds are
# committed; run this only to make them again.
import io, math, os, shutil, struct, subprocess, sys, tempfile, zlib

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
IM = "/usr/share/doc/imagemagick-6-common/html/images"
DEJAVU = "/usr/share/fonts/truetype/dejavu"


def out(target, name, data):
    os.makedirs(os.path.join(HERE, target), exist_ok=True)
    with open(os.path.join(HERE, target, name), "wb") as f:
        f.write(data)


def copy(target, name, src):
    with open(src, "rb") as f:
        out(target, name, f.read())


# ---- images -------------------------------------------------------------

def png(width, height, color_type, depth, rows, interlace=False, extra=b""):
    """rows: list of bytes per row (unfiltered); filter type cycles 0..4."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color_type]
    bits = channels * depth
    def scan(ws, hs, pick):
        raw = b""
        stride = (ws * bits + 7) // 8
        for y in range(hs):
            raw += bytes([0]) + pick(y)[:stride]
        return raw
    if not interlace:
        data = scan(width, height, lambda y: rows[y])
    else:
        # Adam7 of a byte-aligned format: passes of whole pixels.
        bpp = bits // 8
        data = b""
        for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)):
            xs = list(range(x0, width, dx))
            ys = list(range(y0, height, dy))
            if not xs or not ys:
                continue
            for y in ys:
                data += b"\0" + b"".join(rows[y][x * bpp:(x + 1) * bpp] for x in xs)
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 1 if interlace else 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(data, 9)) + chunk(b"IEND", b"")


def images():
    t = "sprite_load"
    for name in ("patterns/checkerboard.png", "patterns/vertical2.png", "patterns/horizontal3.png",
                 "gaussian-blur.png", "wand.png", "background.jpg", "imade_art2.jpg", "objects.jpg", "rose.jpg"):
        copy(t, "im-" + os.path.basename(name), os.path.join(IM, name))
    small = Image.open(os.path.join(IM, "wand.png")).convert("RGBA").resize((12, 10))
    rgba = small.tobytes()
    rows16 = [b"".join(bytes([c, c ^ 0x5A]) for c in rgba[y * 48:(y + 1) * 48]) for y in range(10)]
    out(t, "made-rgba16.png", png(12, 10, 6, 16, rows16))
    out(t, "made-rgba-adam7.png", png(12, 10, 6, 8, [rgba[y * 48:(y + 1) * 48] for y in range(10)], interlace=True))
    plte = b"".join(bytes([i * 60, 255 - i * 60, 128]) for i in range(4))
    trns = bytes([255, 128, 0, 64])
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows2 = [bytes([(y * 16 + 0x1B) & 0xFF, 0xE4, 0x39]) for y in range(10)]
    out(t, "made-palette2-trns.png", png(12, 10, 3, 2, rows2, extra=chunk(b"PLTE", plte) + chunk(b"tRNS", trns)))
    ga = small.convert("LA").tobytes()
    out(t, "made-gray-alpha.png", png(12, 10, 4, 8, [ga[y * 24:(y + 1) * 24] for y in range(10)]))
    def save(name, im, fmt, **kw):
        b = io.BytesIO()
        im.save(b, fmt, **kw)
        out(t, name, b.getvalue())
    rgb = small.convert("RGB")
    save("made-rgb24.bmp", rgb, "BMP")
    save("made-palette8.bmp", rgb.convert("P"), "BMP")
    save("made-mono1.bmp", rgb.convert("1"), "BMP")
    save("made-rgba.tga", small, "TGA")
    save("made-rgb-rle.tga", rgb, "TGA", compression="tga_rle")
    save("made-progressive.jpg", rgb, "JPEG", quality=80, progressive=True)
    save("made-cmyk.jpg", rgb.convert("CMYK"), "JPEG", quality=80)
    save("made-gray.jpg", rgb.convert("L"), "JPEG", quality=80)
    save("made-444.jpg", rgb, "JPEG", quality=90, subsampling=0)


# ---- fonts --------------------------------------------------------------

def fonts():
    t = "font_load"
    os.makedirs(os.path.join(HERE, t), exist_ok=True)
    for src, text, name in (("DejaVuSans.ttf", "AVWY To,.fi ffl", "dejavu-sans-latin.ttf"),
                            ("DejaVuSansMono.ttf", "AVTo 01", "dejavu-mono.ttf"),
                            ("DejaVuSerif.ttf", "Съешь ΑΥΤΟ", "dejavu-serif-cyrillic-greek.ttf")):
        subprocess.run(["hb-subset", os.path.join(DEJAVU, src), "--text=" + text,
                        "--output-file=" + os.path.join(HERE, t, name)], check=True)
    # A CFF font with kerning in GPOS, and the two faces of a collection.
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.t2CharStringPen import T2CharStringPen
    from fontTools.ttLib import TTCollection, TTFont
    from fontTools.feaLib.builder import addOpenTypeFeaturesFromString
    glyphs = [".notdef", "space", "A", "V"]
    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder(glyphs)
    fb.setupCharacterMap({0x20: "space", 0x41: "A", 0x56: "V"})
    charstrings = {}
    for g in glyphs:
        pen = T2CharStringPen(600, None)
        if g != "space":
            pen.moveTo((50, 0)); pen.lineTo((300, 700)); pen.lineTo((550, 0)); pen.closePath()
        charstrings[g] = pen.getCharString()
    fb.setupCFF("MadeCFF", {"FullName": "Made CFF"}, charstrings, {})
    fb.setupHorizontalMetrics({g: (600 if g != "space" else 250, 50) for g in glyphs})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Made CFF", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    addOpenTypeFeaturesFromString(fb.font, "feature kern { pos A V -80; pos V A -70; } kern;")
    b = io.BytesIO()
    fb.save(b)
    out(t, "made-cff-gpos.otf", b.getvalue())
    coll = TTCollection()
    coll.fonts = [TTFont(os.path.join(HERE, t, "dejavu-mono.ttf")), TTFont(io.BytesIO(b.getvalue()))]
    b = io.BytesIO()
    coll.save(b)
    out(t, "made-collection.ttc", b.getvalue())


# ---- sounds -------------------------------------------------------------

def wav(fmt, channels, rate, bits, frames, extensible=False):
    samples = []
    for i in range(frames):
        for c in range(channels):
            samples.append(math.sin(2 * math.pi * 440 * i / rate + c) * 0.8)
    if fmt == 3:
        data = struct.pack("<%df" % len(samples), *samples)
    elif bits == 8:
        data = bytes(int(128 + s * 127) for s in samples)
    else:
        scale = (1 << (bits - 1)) - 1
        data = b"".join(int(s * scale).to_bytes(bits // 8, "little", signed=True) for s in samples)
    block = channels * bits // 8
    if extensible:
        guid = struct.pack("<H", fmt) + b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
        fmt_body = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * block, block, bits, 22, bits, 0) + guid
    else:
        fmt_body = struct.pack("<HHIIHH", fmt, channels, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt_body)) + fmt_body + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def sounds():
    t = "audio_load"
    out(t, "made-pcm8-mono.wav", wav(1, 1, 8000, 8, 40))
    out(t, "made-pcm16-stereo.wav", wav(1, 2, 22050, 16, 40))
    out(t, "made-pcm24-mono.wav", wav(1, 1, 44100, 24, 30))
    out(t, "made-pcm32-stereo.wav", wav(1, 2, 48000, 32, 20))
    out(t, "made-float-mono.wav", wav(3, 1, 16000, 32, 30))
    out(t, "made-extensible16-stereo.wav", wav(1, 2, 32000, 16, 30, extensible=True))
    with tempfile.TemporaryDirectory() as d:
        for name, channels, rate, frames in (("made-mono-8k.ogg", 1, 8000, 400), ("made-stereo-22k.ogg", 2, 22050, 700)):
            src = os.path.join(d, "in.wav")
            with open(src, "wb") as f:
                f.write(wav(1, channels, rate, 16, frames))
            subprocess.run(["oggenc", "-Q", "-q", "0", "-o", os.path.join(HERE, t, name), src], check=True)
    copy(t, "freedesktop-bell.oga", "/usr/share/sounds/freedesktop/stereo/bell.oga")


if __name__ == "__main__":
    images()
    fonts()
    sounds()
