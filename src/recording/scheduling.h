// Waiting for a reader or writer, and for a medium in the writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/process.h"
#include "recording/connection_registry.h"
#include "recording/writer_choice.h"

class Config;
class JobClient;
class JobContext;
class ServiceQueue;

// The reader and writer queues. createDeviceQueues makes both with the given
// capacity (maxOpenConnections): once at start-up, before any connection,
// and in tests between cases. Without it they are made at first use with the
// active configuration's maxOpenConnections.
void createDeviceQueues(int32_t capacity);
ServiceQueue& readerQueue();
ServiceQueue& writerQueue();

// Waits until the client's connection is among the first slots + 1 entries
// of queue, telling the client its rank ("HINT rank N") at the start and
// whenever it improves. Any input from the client cancels the wait (the
// input stays unread for the command loop); an offline client only waits.
// 0 when it is the connection's turn, 1 when cancelled. While it waits the
// connection registry shows it waiting in the queue of that kind for that
// medium, with its rank.
int waitForService(JobClient& client, const ServiceQueue& queue, int32_t slots,
                   QueueKind kind = QueueKind::none, std::string_view medium = {});

// The name of a burn's medium as the status pages show it: "CD", "DVD+RW",
// "DVD+R".
const char* mediumName(int32_t medium);

// Queues the connection for a reader / writer (throws "too many users at the
// same time" when the queue is full), waits for its turn and takes a free
// device. Cancelled by the client: "waiting for reader cancelled" /
// "waiting for writer cancelled", and the connection has left the queue.
// Should no device be free at its turn, the connection waits on until one
// is (or the client cancels). "not supported" when none is configured.
// Nothing when the connection already holds one.
//
// A writer is one that can write the job's medium (Options::medium), as
// chooseWriter (recording/writer_choice.h) picks it from what each writer
// writes (Config::writerMedia): a medium no writer can write is refused at
// once with the choice's text ("no writer of this server can write DVD+RW
// media"), before the connection queues. In the writer queue a connection
// stands in line, and is told its rank, among those of the same medium, and
// its turn comes with as many of them as there are writers for the medium;
// a writer that an earlier connection of another medium can take now is
// left to it. A job that asks for one writer (Options::writer) waits for that
// one only, in line with those that ask for the same writer and medium.
void waitForReader(JobContext& job);
void waitForWriter(JobContext& job);

// The refusals of waitForWriter that need no wait ("not supported", a medium
// or writer no writer of the client's may serve), for a job that takes
// another device first (a disc copy's reader).
void refuseImpossibleWriter(JobContext& job);

// What the writer choice says of a job for `medium` on the writer
// `requested` (1-based; 0: any) as if every writer were free: refuse (with
// the text for the client) when no writer, or not the one asked for, can
// write the medium; take otherwise. Only the writers of the mask `writers`
// (bit i: writer i) count.
WriterChoice writerPossible(const Config& config, int32_t medium, int32_t requested,
                            uint32_t writers = ~0u);

// Probes the held writer for a medium ("cdrecord -inq -V", up to 20 times):
// 0 when one is in, 1 when there is none. An empty closed tray is probed
// again after 1 s and then, with ejectWhenEmpty, opened so that the user can
// put a medium in; a drive becoming ready is probed again after 2 s. Each
// probe and eject is limited to deviceCommandLimit() (their errors pass);
// cancel, when given, is asked once a probe has run for a second: when it
// says true the probe is ended and kProbeCancelled returned.
constexpr int kProbeCancelled = 2;
int noDisc(JobContext& job, bool ejectWhenEmpty, const Process::CancelCheck& cancel = {});

// Reserves the held writer for the client for waitForCD minutes and waits
// for a medium, polling every 5 s: tray opened first (ejectOnReservation),
// the reservation text, then OK "burning offline" (setBurnOffline: the
// client goes offline) or the hint "writer reserved". Returns after the hint
// "CD detected" with the DiscInfo reset. Client input ends the wait, a
// running probe too, with "reservation cancelled", the end of the time with
// "reservation timeout", both after closing the tray again. A probe or tray
// command that hangs ends the wait with its limit error.
void waitForDisc(JobContext& job);

// The reservation text (waitForCDFile) as INFO lines, placeholders filled;
// "Please insert a CD-R(W)!" when the file cannot be opened. A last line
// without a line end is not sent.
void sendInsertDiscText(JobContext& job);

// One line of the reservation text with the first "%d", "$reservedMinutes",
// "$writerNo" and "$writerType" replaced, in that order, by the minutes, the
// minutes, the writer number and its type. The result may be longer than
// the line read.
std::string reservationLine(std::string_view line, int32_t minutes, int32_t writerNo,
                            std::string_view writerType);
