/*
 * Links each thread's uploads through a thread-local pointer, which credits bytes and pauses
 * without the mutex, and lists the same objects in a mutex-guarded table for snapshots.
 */
#include "spool/uploads.h"

#include <algorithm>

namespace {

// The innermost upload of the calling thread.
thread_local Uploads::Upload* current = nullptr;

}  // namespace

Uploads& Uploads::instance() {
    static Uploads uploads;
    return uploads;
}

Uploads::Upload::Upload(int32_t connection, std::string session, int64_t size)
    : connection_(connection), session_(std::move(session)), size_(size), outer_(current) {
    current = this;
    Uploads& table = instance();
    MutexLock lock(table.mutex_);
    table.uploads_.push_back(this);
}

Uploads::Upload::~Upload() {
    // Nested uploads must end in reverse order on the thread that began them, or current would be
    // left pointing at a destroyed one.
    current = outer_;
    Uploads& table = instance();
    MutexLock lock(table.mutex_);
    std::erase(table.uploads_, this);
}

Uploads::Pause::Pause() : upload_(current) {
    if (upload_ != nullptr) upload_->paused_ = true;
}

Uploads::Pause::~Pause() {
    if (upload_ != nullptr) upload_->paused_ = false;
}

void Uploads::stored(int64_t length) {
    if (length <= 0) return;
    // Bytes stored while the thread has no upload still enter the total.
    bytesTotal_ += length;
    if (current != nullptr) current->bytes_ += length;
}

std::vector<UploadEntry> Uploads::snapshot() const {
    // An upload's destructor needs this mutex to leave the table, so no listed pointer dangles
    // during the copy.
    MutexLock lock(mutex_);
    std::vector<UploadEntry> copy;
    copy.reserve(uploads_.size());
    for (const Upload* upload : uploads_)
        copy.push_back({upload->connection_, upload->session_, upload->size_, upload->bytes_,
                        upload->paused_});
    return copy;
}
