/*
 * Decides from plain data whether a job takes a writer, waits or is refused. chooseWriter holds no
 * state and reserves nothing: it compares the media bits of each writer with those that serve the
 * job's medium, and the caller acts on the answer. Refusals depend only on what the writers can
 * write and which one was asked for, not on which are free.
 */
#include "recording/writer_choice.h"

#include <algorithm>
#include <bit>

#include "config/writer_media.h"
#include "recording/options.h"

namespace {

const char* mediumName(int32_t medium) {
    switch (medium) {
        case kMediumDVDplusRW:
            return "DVD+RW";
        case kMediumDVDplusR:
            return "DVD+R";
        default:
            return "CD";
    }
}

WriterChoice refuse(std::string text) {
    return {WriterChoice::Action::refuse, -1, std::move(text)};
}

}  // namespace

uint32_t mediaServing(int32_t medium) {
    switch (medium) {
        case kMediumDVDplusRW:
            return kWritesDVDplusRW;
        case kMediumDVDplusR:
            return kWritesDVDplusR;
        default:
            return kWritesCD;
    }
}

bool writerServes(uint32_t media, int32_t medium) {
    return (media & mediaServing(medium)) != 0;
}

WriterChoice chooseWriter(int32_t medium, std::span<const uint32_t> media,
                          std::span<const bool> free, int32_t requested) {
    // The shorter span sets the count, so no index runs past either one.
    const int32_t count = static_cast<int32_t>(std::min(media.size(), free.size()));
    const char* name = mediumName(medium);
    if (requested > 0) {
        // The range is checked before media[i] is read.
        if (requested > count) return refuse("there is no writer " + std::to_string(requested));
        const int32_t i = requested - 1;
        if (!writerServes(media[i], medium))
            return refuse("writer " + std::to_string(requested) + " cannot write " + name +
                          " media");
        if (free[i]) return {WriterChoice::Action::take, i, {}};
        // A default WriterChoice means wait, with no writer index.
        return {};
    }
    bool anyServes = false;
    int32_t best = -1;
    int bestSpare = 0;
    // The DVD+ bits this job has no use for; for a CD job that is all of kWritesDVDplus.
    const uint32_t unneeded = kWritesDVDplus & ~mediaServing(medium);
    for (int32_t i = 0; i < count; i++) {
        if (!writerServes(media[i], medium)) continue;
        // Set before the free test, so that a capable but busy writer leads to waiting, not to a
        // refusal.
        anyServes = true;
        if (!free[i]) continue;
        // For a CD job, a free writer with two DVD+ kinds scores 2 and a free CD-only one 0, so
        // the second is taken even when it comes later.
        const int spare = std::popcount(media[i] & unneeded);
        if (best < 0 || spare < bestSpare) {
            best = i;
            bestSpare = spare;
        }
    }
    if (!anyServes)
        return refuse(std::string("no writer of this server can write ") + name + " media");
    if (best >= 0) return {WriterChoice::Action::take, best, {}};
    return {};
}
