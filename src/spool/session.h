// One recording session: a directory in the spool that collects, as numbered
// tracks, what is to go onto one disc, and its info file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/descriptor.h"
#include "spool/session_info.h"
#include "spool/store.h"

class ConnectionStream;
class Mp3Decoder;

// A Session is used only by the thread of the connection that owns it (its
// upload commands and its burn jobs); it holds no lock. Every piece of upload
// data is charged to the Store (Store::write, or Store::charge before a piece
// moves through a pipe), which keeps the spool's accounting.
//
// Tracks are named "track%03d" plus a suffix chosen by the track type
// (".iso" for "image" and "iso", ".wav" for "wav" and "mp3", none otherwise).
// Files, directories and links go into the current data track (a directory);
// nothing a client stores, creates or replaces ever passes through a symbolic
// link inside the session.
//
// A track of type "mp3" is decoded while it is uploaded: its MP3 data pass
// through an Mp3Decoder (mpg123) and the track file receives a WAV file,
// whose header is written when the track is closed (closeMP3Track).
class Session {
  public:
    static constexpr int kPieceSize = 16384;  // uploads are copied in pieces of this size

    // Creates the session directory dirPath with an empty info file, or, when
    // something exists at dirPath, reopens it and reads its counters (track
    // numbering then continues after the stored `tracks`). Throws "internal
    // error: Cannot create infofile." or "internal error: Cannot read
    // sessionInfo.". owner is the number of the connection that opened it (0:
    // none). The store must outlive the Session.
    Session(Store& store, int32_t owner, std::string_view name, std::string dirPath);
    // Closes the session: finishes a running MP3 track, writes the info file,
    // unregisters from the Store, and removes the directory when the
    // removeSessions setting is on.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Whom the Store tells that an upload into this session pauses while a
    // writer writes a medium, and when it goes on (Store::PauseNotice). The
    // uploads of the connection's commands tell it; the rest of an MP3 track
    // decoded when the session closes does not.
    void setPauseNotice(Store::PauseNotice notice) { pauseNotice_ = std::move(notice); }
    // Marks the directory as that of a temporary session (kTemporaryMarker),
    // or takes the mark away; failures are ignored.
    void setTemporary(bool temporary);
    // A limit of the session's size in KB beside maxMBytesPerSession (the
    // room its owner has left in the spool); a file that would pass it is
    // refused with refusal.
    void setOwnerLimit(int64_t limitKB, std::string refusal);
    // Starts the next track of the given type; nothing is created on disk
    // yet. Finishes a running MP3 track first. Type "mp3" starts mpg123 for
    // the new track; with the MP3decoding setting off it is refused with
    // "error_converting_MP3_to_WAV" before the track is numbered.
    void newTrack(std::string_view type);
    // Stores size bytes of in as the file name (a relative path; its
    // directories are created) in the data track, replacing whatever had that
    // name, then sets mode's permission bits and mtime. Always consumes the
    // size bytes. Throws "cannot store file" (the file cannot be created: a
    // component is a link or no directory, or the name is empty), and the
    // errors of the guarded copy: "session to big", "unexpected end of
    // inStream" and those of Store::write.
    void putFile(ConnectionStream& in, const char* name, int64_t size, int32_t mode, time_t mtime);
    // Appends size bytes of in to the current track, decoded when it is an
    // MP3 track; always consumes them. Throws "cannot store track" when there
    // is no current track or it cannot be opened for appending (a directory,
    // a link), the copy's errors, and for an MP3 track the decoder's
    // ("error_converting_MP3_to_WAV": mpg123 refused the data).
    void putTrack(ConnectionStream& in, int64_t size);
    // Creates the directory name (and the missing ones above it) in the data
    // track with bits 0700 and sets its time to mtime; mode is not applied.
    // Reports nothing when that fails.
    void mkdir(const char* name, int32_t mode, time_t mtime);
    // Places a symbolic link named name (a relative path) that points to
    // target into the data track; an existing name is kept. Reports nothing.
    void linkFile(const char* target, const char* name);
    // A new track that is a symbolic link to source; for type "mp3" a WAV
    // track decoded from the file source instead. Reports nothing when the
    // link cannot be made; throws "cannot open SOURCE" and putTrack's errors
    // for an MP3 file.
    void linkTrack(const char* source, std::string_view type);
    // Finishes the running MP3 track, if any: runs mpg123 to its end, appends
    // the rest of the decoded data and writes the WAV header, which always
    // describes the data the file holds, also after a failed upload. Errors
    // end the decoding quietly (logged).
    void closeMP3Track();

    // The track walk of the burn jobs: the path of track 1 (after finishing a
    // running MP3 track), then of the track after the current one; none when
    // there is no such entry.
    std::optional<std::string> firstTrack();
    std::optional<std::string> nextTrack();

    int32_t owner() const { return owner_; }                 // the owning connection's number
    const std::string& name() const { return name_; }        // the directory's name
    const std::string& dirPath() const { return dirPath_; }  // spoolDir "/" name
    const std::string& currentTrack() const { return currentTrack_; }  // "" for none
    int32_t currentTrackNo() const { return currentTrackNo_; }
    int32_t files() const { return counters_.files; }
    int32_t tracks() const { return counters_.tracks; }
    int64_t sizeInKBytes() const { return counters_.sizeInKBytes; }

  private:
    // Places kOpenMarker; failures are ignored.
    void markOpen() const;
    // Makes sure the current track is a data track: a new one unless the
    // current track is a directory (a link to one does not count).
    void chooseDataTrack();
    // The current data track, created when missing; empty when it is not a
    // directory of its own.
    Descriptor openDataTrack() const;
    // The directory that is to hold the last component of name, walked and
    // created inside the data track; empty when the name leaves it, has no
    // components, or meets a link. last receives the final component.
    Descriptor parentInDataTrack(const char* name, std::string& last);
    // Copies size bytes of in to fd in pieces of kPieceSize, each charged to
    // the Store before it is written, after the session limit test; from a
    // socket, uploads of 64 KB and more move through a pipe (splice), after
    // the bytes the stream has buffered. On any error the unread rest is
    // skipped and the error passed on.
    void copyData(ConnectionStream& in, int fd, int64_t size);
    // Feeds size bytes of in through the decoder and appends the decoded
    // blocks to fd; on an error the decoder is drained (the upload consumed)
    // and the error passed on.
    void decodeData(ConnectionStream& in, int fd, int64_t size);
    // Appends a block of decoded data to fd through Store::write after the
    // session limit test against limitKB ("session to big", "fileno").
    void writeDecoded(const char* buffer, int length, int fd, int64_t limitKB,
                      const Store::PauseNotice& notice);
    // The maxMBytesPerSession setting in KB.
    static int64_t sessionLimitKB();

    Store& store_;
    Store::PauseNotice pauseNotice_;
    const int32_t owner_;
    const std::string name_;
    const std::string dirPath_;
    std::string currentTrack_;
    int32_t currentTrackNo_ = 0;
    SessionCounters counters_;
    std::optional<int64_t> ownerLimitKB_;
    std::string ownerRefusal_;
    std::unique_ptr<Mp3Decoder> mp3Decoder_;  // while an MP3 track is being decoded
};
