#!/usr/bin/python3
# What independent decoders make of real files, for realfiles_test:
#
#   reference.py images OUTDIR FILE...   Pillow: "<i> <width> <height>" per file,
#                                        its RGBA pixels in OUTDIR/<i>.rgba
#   reference.py fonts TEXTFILE FONT...  hb-shape (one line of TEXTFILE at a
#                                        time) and the hhea table:
#                                        "<i> <ascent> <descent> <gap> <advance>..."
#                                        advances summed in font units
#   reference.py sound FILE OUTRAW       wave, after oggdec for Ogg Vorbis:
#                                        "<rate> <channels> <frames>", the
#                                        samples as 16-bit little-endian in OUTRAW
#
# A file the reference cannot read gives "<i> error <why>" (images, fonts) or
# "error <why>". Exit status 3: a tool is missing (the message says which).
import json, os, shutil, struct, subprocess, sys, tempfile, wave


def missing(what):
    print("missing " + what)
    sys.exit(3)


def images(outdir, files):
    try:
        from PIL import Image
    except ImportError:
        missing("python3-pil")
    for i, f in enumerate(files):
        try:
            im = Image.open(f)
            im.load()
            if im.mode.startswith("I") or im.mode == "F":
                raise ValueError("mode " + im.mode)
            rgba = im.convert("RGBA")
            with open(os.path.join(outdir, "%d.rgba" % i), "wb") as o:
                o.write(rgba.tobytes())
            print(i, rgba.width, rgba.height)
        except Exception as e:
            print(i, "error", str(e).replace("\n", " "))


def hhea(data):
    offset = 0
    if data[:4] == b"ttcf":
        offset = struct.unpack(">I", data[12:16])[0]
    count = struct.unpack(">H", data[offset + 4:offset + 6])[0]
    for t in range(count):
        rec = offset + 12 + 16 * t
        if data[rec:rec + 4] == b"hhea":
            at = struct.unpack(">I", data[rec + 8:rec + 12])[0]
            return struct.unpack(">hhh", data[at + 4:at + 10])
    raise ValueError("no hhea table")


def fonts(textfile, files):
    hb = shutil.which("hb-shape")
    if not hb:
        missing("hb-shape (libharfbuzz-bin)")
    # The default language follows the locale; the runtime runs in the C locale.
    env = dict(os.environ, LC_ALL="C")
    for i, f in enumerate(files):
        try:
            with open(f, "rb") as fh:
                asc, desc, gap = hhea(fh.read())
            out = subprocess.run([hb, "--output-format=json", "--no-glyph-names", "--text-file=" + textfile, f],
                                 check=True, capture_output=True, text=True, env=env).stdout
            sums = [sum(g["ax"] for g in json.loads(line)) for line in out.splitlines() if line.strip()]
            print(i, asc, desc, gap, *sums)
        except Exception as e:
            print(i, "error", str(e).replace("\n", " "))


def sound(path, outraw):
    with tempfile.TemporaryDirectory() as d:
        src = path
        if not path.lower().endswith(".wav"):
            dec = shutil.which("oggdec")
            if not dec:
                missing("oggdec (vorbis-tools)")
            src = os.path.join(d, "decoded.wav")
            subprocess.run([dec, "-Q", "-b", "16", "-o", src, path], check=True)
        with wave.open(src) as w:
            if w.getsampwidth() != 2:
                print("error sample width", w.getsampwidth())
                return
            frames = w.readframes(w.getnframes())
            with open(outraw, "wb") as o:
                o.write(frames)
            print(w.getframerate(), w.getnchannels(), w.getnframes())


if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "images":
        images(sys.argv[2], sys.argv[3:])
    elif kind == "fonts":
        fonts(sys.argv[2], sys.argv[3:])
    elif kind == "sound":
        sound(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown kind " + kind)
