// The uploads in progress, for the status pages: which session each one
// fills, how many bytes it has stored and whether it is paused.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/mutex.h"

// What the status pages show of one upload; a copy.
struct UploadEntry {
    int32_t connection = 0;
    std::string session;  // the session directory's name
    int64_t size = 0;     // bytes announced by the client; 0: not known (an MP3 track)
    int64_t bytes = 0;    // bytes stored so far
    bool paused = false;  // waiting for a writer to finish writing a medium
};

// One process-wide table. An upload registers for the lifetime of an Upload
// object on the thread that copies it; the Store counts the bytes it charges
// on that thread towards it and marks it paused while it waits for a writer.
// Every operation takes the table's mutex for a moment or none at all.
class Uploads {
  public:
    static Uploads& instance();

    // One upload in progress on the calling thread, from construction to
    // destruction. Nested uploads on one thread count towards the innermost.
    class Upload {
      public:
        Upload(int32_t connection, std::string session, int64_t size);
        ~Upload();
        Upload(const Upload&) = delete;
        Upload& operator=(const Upload&) = delete;

      private:
        friend class Uploads;
        const int32_t connection_;
        const std::string session_;
        const int64_t size_;
        std::atomic<int64_t> bytes_{0};
        std::atomic<bool> paused_{false};
        Upload* const outer_;
    };

    // Marks the calling thread's upload (if any) paused for the lifetime of
    // the object.
    class Pause {
      public:
        Pause();
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

      private:
        Upload* const upload_;
    };

    // Counts length bytes stored for the calling thread's upload, and in the
    // total of every upload since start.
    void stored(int64_t length);

    // The uploads in progress, in the order they began.
    std::vector<UploadEntry> snapshot() const;
    // Bytes stored by uploads since start.
    int64_t bytesTotal() const { return bytesTotal_; }

  private:
    Uploads() = default;

    mutable Mutex mutex_;
    std::vector<const Upload*> uploads_ GUARDED_BY(mutex_);
    std::atomic<int64_t> bytesTotal_{0};
};
