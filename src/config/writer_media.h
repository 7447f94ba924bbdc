// What a writer can write, as the reload learns it from the drive: one bit
// per kind of medium (Config::writerMedia), and the reading of the lines of
// cdrecord's capability and profile reports that tell it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Config;

enum WriterMedia : uint32_t {
    kWritesCDR = 1u << 0,
    kWritesCDRW = 1u << 1,
    kWritesDVDminusR = 1u << 2,
    kWritesDVDRAM = 1u << 3,
    kWritesDVDplusR = 1u << 4,
    kWritesDVDplusRW = 1u << 5,
};
constexpr uint32_t kWritesCD = kWritesCDR | kWritesCDRW;
constexpr uint32_t kWritesDVDplus = kWritesDVDplusR | kWritesDVDplusRW;

// A line of "cdrecord -prcap" that tells whether the drive writes one kind of
// medium: "  Does write DVD-R media" / "  Does not write CD-RW media", for
// CD-R, CD-RW, DVD-R and DVD-RAM. `writes` receives which of the two it is.
// 0 for any other line, among them the CD-RW speed lines ("Does write high
// speed CD-RW media"), which say nothing about CD-RW as such.
uint32_t capabilityLine(std::string_view line, bool& writes);

// A line of the profile list of a verbose cdrecord run: "Profile: 0x001A
// (DVD+RW) ", "Profile: 0x001B (DVD+R) (current)", or as older versions
// print it without the name, "Profile: 0x000A (current)". The medium bit of
// the profile's number (0 for a profile of no kind above, such as DVD-ROM);
// nothing when the line is not a profile line. A profile says the drive
// handles that medium, which for a drive that reads only may mean reading it.
std::optional<uint32_t> profileLine(std::string_view line);

// What the drive with the inquiry type text `type` writes, from what its
// reports gave: `capabilities`, the media named writable by capability lines,
// when any capability line was seen; `profiles`, the media of its profile
// list, when any profile line was seen. Without capability lines the drive is
// taken to write CDs (it was found as a writer); without a profile list, DVD+R
// and DVD+RW follow from the type text naming "DVD" and "+RW". A drive whose
// capability lines deny writing any medium writes none.
uint32_t writerMediaOf(std::optional<uint32_t> capabilities, std::optional<uint32_t> profiles,
                       std::string_view type);

// The media of the writerMedia setting: for each writer, by index and joined
// by ";", a list joined by "," of CD (CD-R and CD-RW), CD-R, CD-RW, DVD-R,
// DVD-RAM, DVD+R and DVD+RW, in any case and with blanks around the words;
// an empty entry (0) leaves that writer to what the drive tells. Throws the
// reason for a word it does not know or for more than `most` entries.
std::vector<uint32_t> statedWriterMedia(std::string_view text, size_t most);

// The media as the words above name them, joined by ",": "CD-R,CD-RW,DVD+RW";
// "none" for none.
std::string writerMediaNames(uint32_t media);

// What writer i of config writes: the stated media of writerMedia win, then
// those the reload learnt from the drive; a writer of neither (a
// configuration made by hand) is taken as a CD writer, and as a DVD+ writer
// too when its type names DVD+RW (writerDVDplusRW).
uint32_t writerMediaAt(const Config& config, int32_t i);
