// Every peer tool the tests judge by runs on this machine with what it needs at run time. Tools
// that only recommend a package (libwmf its fonts) fail on a machine set up without recommends; this
// says so once, naming the packages, instead of an exit status deep inside a codec test.

#include "testsupport.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

using pixmill::test::Put16;
using pixmill::test::Put32;

// A placeable WMF of 100 x 100 units holding one rectangle with the default pen and brush.
std::vector<uint8_t> TinyWmf()
{
    std::vector<uint8_t> b(22 + 18 + 14 + 6, 0);
    Put32(b, 0, 0x9AC6CDD7); // placeable key
    Put16(b, 10, 100); // right
    Put16(b, 12, 100); // bottom
    Put16(b, 14, 1440); // units per inch
    uint16_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum ^= uint16_t(b[i] | b[i + 1] << 8);
    Put16(b, 20, sum);
    Put16(b, 22, 1); // in memory
    Put16(b, 24, 9); // header words
    Put16(b, 26, 0x0300); // version
    Put32(b, 28, uint32_t((b.size() - 22) / 2)); // file words
    Put32(b, 34, 7); // largest record, words
    Put32(b, 40, 7); // META_RECTANGLE: 7 words
    Put16(b, 44, 0x041B);
    const uint16_t box[] = { 90, 90, 10, 10 }; // bottom, right, top, left
    for (int i = 0; i < 4; ++i)
        Put16(b, 46 + 2 * i, box[i]);
    Put32(b, 54, 3); // end of file record
    return b;
}

struct PeerCase {
    const char* Name;
    std::vector<const char*> Tools; // for the message when the row fails
    const char* Script; // runs in a folder holding in.ppm, in.pbm and in.wmf
};

const PeerCase kPeerCases[] = {
    { "imagemagick", { "convert", "identify" },
        "convert in.ppm a.png && identify a.png && "
        "for f in gif jpg tif bmp pcx tga ico jp2 pgm; do convert a.png a.$f && convert a.$f b.png || exit 1; done" },
    // libwmf needs fonts even for a file without text.
    { "libwmf", { "wmf2gd" }, "wmf2gd -t png -o wmf.png in.wmf && test -s wmf.png" },
    { "libtiff", { "ppm2tiff", "tiffcp", "tiffinfo", "tiff2bw", "tiffcrop", "tiffsplit", "fax2tiff", "pbmtog3" },
        "ppm2tiff in.ppm a.tif && tiffcp -c lzw a.tif b.tif && tiffinfo -D b.tif && tiff2bw a.tif bw.tif && "
        "tiffcrop a.tif crop.tif && pbmtog3 in.pbm > a.g3 && fax2tiff -o fax.tif a.g3 && "
        "tiffcp -c g4 fax.tif g4.tif && tiffsplit g4.tif part" },
    { "giflib", { "convert", "giftext", "gifbuild" },
        "convert in.ppm a.gif && giftext a.gif > /dev/null && gifbuild -d a.gif > a.txt && gifbuild a.txt > b.gif" },
    { "netpbm", { "pamfile", "pnmtopng", "ppmtopcx", "pcxtoppm", "pnmdepth" },
        "pamfile in.ppm && pnmtopng in.ppm > a.png && ppmtopcx in.ppm > a.pcx && pcxtoppm a.pcx > b.ppm && "
        "pnmdepth 15 in.ppm > c.ppm" },
    { "openjpeg", { "convert", "opj_compress", "opj_decompress" },
        "convert in.ppm a.png && opj_compress -n 2 -i a.png -o a.jp2 && opj_decompress -i a.jp2 -o b.png" },
    { "pngcheck", { "pnmtopng", "pngcheck" }, "pnmtopng in.ppm > a.png && pngcheck a.png" },
    { "libjpeg-turbo", { "cjpeg", "djpeg", "wrjpgcom", "rdjpgcom" },
        "cjpeg in.ppm > a.jpg && djpeg a.jpg > b.ppm && wrjpgcom -comment hi a.jpg > c.jpg && rdjpgcom c.jpg" },
    { "exiftool", { "cjpeg", "exiftool" }, "cjpeg in.ppm > a.jpg && exiftool -q -Artist=me a.jpg && exiftool a.jpg" },
};

TEST(PeerTools, EachRunsWithWhatItNeeds)
{
    pixmill::test::TempDir dir;
    std::vector<uint8_t> ppm = { 'P', '6', '\n', '8', ' ', '8', '\n', '2', '5', '5', '\n' };
    for (int i = 0; i < 64; ++i)
        ppm.insert(ppm.end(), { uint8_t(i * 4), uint8_t(255 - i * 4), uint8_t(i % 8 * 32) });
    pixmill::test::WriteFileBytes(dir.File("in.ppm"), ppm);
    std::vector<uint8_t> pbm = { 'P', '4', '\n', '1', '6', ' ', '4', '\n', 0xF0, 0x0F, 0x0F, 0xF0, 0xFF, 0, 0, 0xFF };
    pixmill::test::WriteFileBytes(dir.File("in.pbm"), pbm);
    pixmill::test::WriteFileBytes(dir.File("in.wmf"), TinyWmf());

    for (const PeerCase& c : kPeerCases) {
        std::string output;
        const int code
            = pixmill::test::Run("cd " + pixmill::test::Quote(dir.Path().string()) + " && (" + c.Script + ")", &output);
        if (code == 0)
            continue;
        std::ostringstream packages;
        for (const char* tool : c.Tools)
            packages << "\n  " << tool << ": " << pixmill::test::PeerPackages(tool)
                     << (pixmill::test::PeerTool(tool).empty() ? " (not installed)" : "");
        ADD_FAILURE() << c.Name << " failed (exit " << code << "):\n"
                      << output
                      << "\nThe tools of this row need these Debian packages (bash scripts/setup.sh installs them):"
                      << packages.str();
    }
}

} // namespace
