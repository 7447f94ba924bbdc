// The texts of the recording jobs that clients look for: final replies, error
// texts and the keywords of the HINT lines. The server sends them from here
// and the client recognises them from here, so the two never drift apart;
// they are part of the protocol and stay byte for byte as they are.
#pragma once

// Final OK texts.
inline constexpr char kJobSuccess[] = "cdrecord success";
inline constexpr char kBurningOffline[] = "burning offline";
inline constexpr char kReservingAndBurningOffline[] = "reserving and burning offline";

// Error texts of the jobs.
inline constexpr char kMayNotFit[] = "may not fit";
inline constexpr char kInvalidMedium[] = "Invalid medium!";
inline constexpr char kCantMakeImage[] = "can't make CD-image";
inline constexpr char kPerhapsDvdPlusRw[] = "perhaps a DVD+RW";  // a blank on a medium without ATIP
inline constexpr char kReservationCancelled[] = "reservation cancelled";
inline constexpr char kReservationTimeout[] = "reservation timeout";
inline constexpr char kWaitingForReaderCancelled[] = "waiting for reader cancelled";
inline constexpr char kWaitingForWriterCancelled[] = "waiting for writer cancelled";
inline constexpr char kEmptySession[] = "empty session";
inline constexpr char kEmptyTrack[] = "empty track";

// HINT keywords that start a stage of a job.
inline constexpr char kHintWriterReserved[] = "writer reserved";
inline constexpr char kHintDiscDetected[] = "CD detected";
inline constexpr char kHintBlankingToc[] = "blanking TOC";
inline constexpr char kHintMakingImage[] = "making image";
inline constexpr char kHintImageReady[] = "image ready";
inline constexpr char kHintToolStarted[] = "cdrecord started";
inline constexpr char kHintFixating[] = "fixating";
inline constexpr char kHintDiscClosed[] = "CD was closed";
inline constexpr char kHintVerifying[] = "verifying";
// An upload paused while a writer writes a disc: "uploadPaused writer N
// (the upload resumes when the writing ends)", sent once when the pause
// starts, and "uploadResumed" when the upload goes on.
inline constexpr char kHintUploadPaused[] = "uploadPaused writer";
inline constexpr char kHintUploadPausedUntil[] = "(the upload resumes when the writing ends)";
inline constexpr char kHintUploadResumed[] = "uploadResumed";
// The keyword of "percentDone N": the progress of the current step.
inline constexpr char kHintPercentDone[] = "percentDone";
