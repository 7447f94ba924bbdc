// The simulator and the verify tool together, as the server runs them: a disc
// written from a real mkisofs image is read back and compared by Duveroror.
#include <fstream>

#include "sim_harness.h"

namespace lyrsim_test {
namespace {

int errorLines(const Result& r) {
    int n = 0;
    for (const std::string& line : r.lines())
        if (line.rfind("error:", 0) == 0) n++;
    return n;
}

// Overwrites one byte of a file at the given offset.
void flipByte(const std::string& file, long offset) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(offset);
    char c = 0;
    f.get(c);
    f.seekp(offset);
    f.put(static_cast<char>(c ^ 0x5a));
}

TEST_F(SimTest, WrittenDataDiscVerifiesAndOneChangedByteIsOneError) {
    std::map<std::string, std::string> files = {{"a.txt", pattern(100000, 'a')},
                                                {"sub/b.bin", pattern(3000000, 'b')}};
    std::string tree = makeTree("tree", files);
    std::string iso = makeIso("disc", files);
    Result w = run({"cdrecord-dummy", "dev=0,0,0", "gracetime=2", "-data", iso});
    ASSERT_EQ(w.status, 0) << w.output;

    Result ok = run({"Duveroror-dummy", tree, "/dev/scd0"});
    EXPECT_EQ(errorLines(ok), 0) << ok.output;
    EXPECT_GE(ok.find(" MB compared"), 0) << ok.output;

    // The last block of b.bin's data lies well inside the image: change a byte there.
    std::string data = read(image("scd0"));
    size_t at = data.find(pattern(3000000, 'b').substr(2000000, 64));
    ASSERT_NE(at, std::string::npos);
    flipByte(image("scd0"), static_cast<long>(at));
    Result bad = run({"Duveroror-dummy", tree, "/dev/scd0"});
    EXPECT_EQ(errorLines(bad), 1) << bad.output;
    EXPECT_GE(bad.find("error: sub/b.bin"), 0) << bad.output;
}

TEST_F(SimTest, LastSessionOfAMultiSessionDiscVerifies) {
    std::string first = makeIso("one", {{"one.txt", pattern(300000, '1')}});
    ASSERT_EQ(run({"cdrecord-dummy", "dev=0,0,0", "gracetime=2", "-multi", "-data", first}).status, 0);
    std::string msinfo = run({"cdrecord-dummy", "dev=0,0,0", "-msinfo"}).output;
    msinfo.erase(msinfo.find_last_not_of('\n') + 1);

    std::string tree = makeTree("two", {{"two.txt", pattern(50000, '2')}});
    std::string second = path("two.iso");
    ASSERT_EQ(run({"mkisofs-dummy", "-quiet", "-R", "-C", msinfo, "-M", "0,0,0", "-o", second, tree}).status, 0);
    ASSERT_EQ(run({"cdrecord-dummy", "dev=0,0,0", "gracetime=2", "-multi", "-data", second}).status, 0);

    // The second session holds two.txt and, merged from the first, one.txt.
    Result r = run({"Duveroror-dummy", tree, "/dev/scd0"});
    EXPECT_EQ(errorLines(r), 0) << r.output;
}

TEST_F(SimTest, CopyFromTheReaderComparesBothDiscs) {
    std::string iso = makeIso("master", {{"m.txt", pattern(500000, 'm')}});
    lyrsim({"insert", "scd2", "CD-R", "from=" + iso, "closed=yes"});
    Result copy = run({"cdrecord-dummy", "dev=0,0,0", "gracetime=2", "-isosize", "/dev/scd2"});
    ASSERT_EQ(copy.status, 0) << copy.output;
    Result same = run({"Duveroror-dummy", "/dev/scd2", "/dev/scd0"});
    EXPECT_EQ(errorLines(same), 0) << same.output;
    flipByte(image("scd0"), 40000);
    Result differs = run({"Duveroror-dummy", "/dev/scd2", "/dev/scd0"});
    EXPECT_EQ(errorLines(differs), 1) << differs.output;
}

}  // namespace
}  // namespace lyrsim_test
