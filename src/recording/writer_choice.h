// Which writer a job may take: the rule that sends each job to a drive that
// can write its medium, kept apart from the waiting so that it can be tested
// on its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// What a job does about a writer now.
struct WriterChoice {
    enum class Action { take, wait, refuse };
    Action action = Action::wait;
    int32_t writer = -1;  // take: the index of the writer to take
    std::string refusal;  // refuse: the text for the client
};

// The writer media (WriterMedia bits of config/writer_media.h) that serve a
// job for `medium` (Medium of recording/options.h): either CD kind for a CD,
// exactly the medium for DVD+RW and DVD+R. Any other value counts as a CD.
uint32_t mediaServing(int32_t medium);

// True when a writer that writes `media` can take a job for `medium`.
bool writerServes(uint32_t media, int32_t medium);

// The choice for a job for `medium`, given what each configured writer writes
// (media[i] for writer i) and which of them are free now (free[i]; the two
// spans are as long as there are writers):
// - refuse at once when no writer can write the medium ("no writer of this
//   server can write DVD+RW media");
// - else take a free writer that can, preferring the one with the fewest
//   DVD+ kinds the job does not need, so that a CD job leaves a DVD writer
//   free for the DVD jobs while a CD-only writer is free (the first such
//   writer on a tie);
// - else wait: only for writers that can write the medium.
// requested (1-based; 0: any) asks for one writer: refused when there is no
// such writer or it cannot write the medium, else taken when free and waited
// for when not.
WriterChoice chooseWriter(int32_t medium, std::span<const uint32_t> media,
                          std::span<const bool> free, int32_t requested = 0);

// The kind of a job's entry in the writer queue: its medium and the writer it
// asked for (0: any), so that a connection stands in line, and is told its
// rank, among those that wait for the same writers. The two functions below
// give them back.
constexpr int32_t writerQueueKind(int32_t medium, int32_t requested) {
    return medium + 16 * requested;
}
constexpr int32_t kindMedium(int32_t kind) {
    return kind % 16;
}
constexpr int32_t kindRequested(int32_t kind) {
    return kind / 16;
}
