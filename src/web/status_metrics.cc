// The metrics of the server in the Prometheus text exposition format, for a
// site that scrapes several servers.
#include <string>

#include "foundation/version.h"
#include "recording/job_counters.h"
#include "web/status.h"

namespace {

// The metrics text, one family after the other.
class Exposition {
  public:
    // A family's HELP and TYPE lines.
    Exposition& family(const char* name, const char* type, const char* help) {
        // The name and help text go in as they stand. A help text must therefore hold no line
        // break, as that would start a new line of the format.
        text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
        return *this;
    }
    // One sample; labels is "" or the inside of the braces.
    Exposition& sample(const char* name, const std::string& labels, int64_t value) {
        // For example, labels of state="free" and a value of 2 give the name, then {state="free"},
        // a blank and 2. With empty labels the braces are left out altogether.
        text_.append(name);
        if (!labels.empty()) text_.append("{").append(labels).append("}");
        text_.append(" ").append(std::to_string(value)).append("\n");
        return *this;
    }
    // For a family with exactly one sample that needs no label.
    Exposition& single(const char* name, const char* type, const char* help, int64_t value) {
        return family(name, type, help).sample(name, "", value);
    }
    // The reference points into this object, so it must not outlive it.
    const std::string& text() const { return text_; }

  private:
    // Only ever appended to, so the order of the calls is the order of the output. A family call
    // has to come before its samples.
    std::string text_;
};

// A label pair; the values used here are the server's own words, which need
// no escaping.
std::string label(const char* name, const char* value) {
    // Gives one pair such as state="free". A caller with several pairs joins them with commas
    // itself, as the jobs family does.
    return std::string(name) + "=\"" + value + "\"";
}

// The writer states by their metric label, in the order of DeviceState.
constexpr const char* kWriterStates[] = {"free",    "reserved", "blanking", "creating_image",
                                         "writing", "fixating", "verifying"};

}  // namespace

// Gathers the live figures and hands them to the overload, which does the formatting. The
// snapshots are taken one after the other, not in one step.
String Status::metrics() {
    LiveState live{ConnectionRegistry::instance().snapshot(), Uploads::instance().snapshot(),
                   nowMilliseconds()};
    return metrics(*Config::current(), DeviceSlots::instance(), live, spoolFigures(), recent());
}

// Formats what the parameters hold, but still reads the job counters, the uploaded bytes and the
// start time from the running process.
String Status::metrics(const Config& config, const DeviceSlots& slots, const LiveState& live,
                       const SpoolFigures& spool, const RecentSessions& recent) {
    Exposition out;
    // The version travels in the label, so the value is just a constant 1.
    out.family("lyrserver_build_info", "gauge", "The version of the running server.")
        .sample("lyrserver_build_info", label("version", kVersion), 1);
    out.single("lyrserver_start_time_seconds", "gauge",
               "When the server started, in seconds since the epoch.", startTime());

    // Starts at zero for each state, so a state that no writer is in still gets a sample with 0.
    int64_t writers[std::size(kWriterStates)] = {};
    // Bounded by the configured count and by the slots that exist; a count of 0 leaves all states
    // at 0.
    for (int32_t i = 0; i < std::min(config.writerCount, DeviceSlots::kCount); i++) {
        // Read once, so that the range check and the index use the same value.
        const int32_t state = slots.writer(i).deviceState;
        // A state without a name in the table is not counted, so the samples may add up to less
        // than the configured writers.
        if (state >= 0 && state < static_cast<int32_t>(std::size(kWriterStates))) writers[state]++;
    }
    out.family("lyrserver_writers", "gauge", "The configured writers by what they are doing.");
    for (size_t s = 0; s < std::size(kWriterStates); s++)
        out.sample("lyrserver_writers", label("state", kWriterStates[s]), writers[s]);

    int64_t readers[3] = {};  // free, reserved, reading
    // Without copySupport the loop does not run, and the three samples below are still written,
    // with 0.
    for (int32_t i = 0; config.copySupport && i < std::min(config.readerCount, DeviceSlots::kCount);
         i++) {
        const int32_t state = slots.reader(i).deviceState;
        // Whatever is neither reading nor free counts as reserved, so no slot looked at is lost
        // from the sum.
        readers[state == kDeviceReading ? 2 : state == kDeviceFree ? 0 : 1]++;
    }
    out.family("lyrserver_readers", "gauge", "The configured readers by what they are doing.");
    // The order must match the indexes 0, 1 and 2 used in the count above.
    const char* readerStates[] = {"free", "reserved", "reading"};
    for (int s = 0; s < 3; s++)
        out.sample("lyrserver_readers", label("state", readerStates[s]), readers[s]);

    // The rows are only counted here. The client texts that true puts into them never reach the
    // output.
    const std::vector<QueueRow> rows = queueRows(live.connections, true);
    out.family("lyrserver_queue_length", "gauge",
               "Connections waiting for a session, a writer or a reader.");
    // QueueKind::none has no sample, because queueRows drops connections that wait for nothing.
    for (QueueKind kind : {QueueKind::session, QueueKind::writer, QueueKind::reader})
        out.sample("lyrserver_queue_length", label("queue", queueKindName(kind)),
                   queueLength(rows, kind));

    const JobCounters& jobs = JobCounters::instance();
    out.family("lyrserver_jobs_total", "counter", "Finished jobs by kind and result.");
    // Writes each pair of kind and result, those with 0 jobs too, so the set of series does not
    // depend on what has happened so far.
    for (int kind = 0; kind < JobCounters::kKinds; kind++)
        for (int result = 0; result < JobCounters::kResults; result++)
            out.sample("lyrserver_jobs_total",
                       label("kind", JobCounters::kindName(kind)) + "," +
                           label("result", JobCounters::resultName(result)),
                       jobs.jobs(kind, result));
    out.single("lyrserver_verify_errors_total", "counter",
               "Differences the verify tool found between written media and their sources.",
               jobs.verifyErrors());
    out.single("lyrserver_uploaded_bytes_total", "counter", "Bytes stored by uploads.",
               Uploads::instance().bytesTotal());
    out.single("lyrserver_written_bytes_total", "counter",
               "Bytes of the media written successfully.", recent.counts().writtenBytes);

    // Flowing is the rest: 5 uploads with 2 paused give 2 and 3.
    int64_t paused = 0;
    for (const UploadEntry& upload : live.uploads) paused += upload.paused ? 1 : 0;
    out.family("lyrserver_uploads", "gauge", "Uploads in progress, paused or flowing.")
        .sample("lyrserver_uploads", label("state", "paused"), paused)
        .sample("lyrserver_uploads", label("state", "flowing"),
                static_cast<int64_t>(live.uploads.size()) - paused);

    // The spool figures are in units of 1024 bytes: 2048 of them are written as 2097152.
    out.single("lyrserver_spool_used_bytes", "gauge", "Bytes the sessions take in the spool.",
               spool.sizeInKBytes * 1024);
    out.single("lyrserver_spool_limit_bytes", "gauge", "Bytes the spool may take.",
               spool.maxSizeInKBytes * 1024);
    out.single("lyrserver_connections_open", "gauge", "Open recording connections.",
               static_cast<int64_t>(live.connections.size()));
    out.single("lyrserver_connections_limit", "gauge", "The most recording connections at once.",
               config.maxOpenConnections);
    out.single("lyrserver_sessions_open", "gauge", "Open sessions (projects).", spool.openSessions);
    out.single("lyrserver_sessions_limit", "gauge", "The most open sessions at once.",
               config.maxOpenSessions);
    return String(std::string_view(out.text()));
}
