// The sections of the status page built from given device slots,
// connections and spool figures, the configuration error text, the about
// page, and the status port's redirect.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "config/writer_media.h"
#include "web/status.h"
#include "web/status_server.h"
#include "web_fixture.h"
#include "support/wait_scale.h"

using namespace std::chrono_literals;

namespace {

// The sections are built from a private Config copy, the shared DeviceSlots and hand-made
// connection, spool and queue values, then compared with expected HTML or JSON. Times are passed
// in as fixed numbers, mostly 1000 s or the same moment as 1'000'000 ms, so durations come out
// exact. The slots are one instance for the whole process, which is why the fixture resets them
// after each test. The redirect is checked both as a plain function and through a launched
// StatusServer, and the size and time-left figures are checked without any page.
const std::string kCell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
std::string cell(const std::string& text) {
    return kCell + text + "</td>";
}
std::string text(const String& s) {
    return std::string(s.view());
}

// The defaults match a writer without a job and with the CD media that the fixture gives writer 0.
// Unlike the reader rows, a writer row ends without a newline, so two rows join directly.
std::string writerRow(int no, const std::string& type, const std::string& state,
                      const std::string& progress, const std::string& job = "&nbsp;",
                      const std::string& media = "CD-R,CD-RW") {
    return "<tr>" + cell(std::to_string(no)) + cell(type) + cell(state) + cell(progress) +
           cell(job) + cell(media) + "</tr>";
}

// SetUp copies the published configuration, so a test can change limits, writers or showUsers
// without altering what Config::current() returns to others.
class StatusSectionsTest : public webtest::WebTest {
  protected:
    void SetUp() override {
        WebTest::SetUp();
        config_ = std::make_unique<Config>(*Config::current());
        config_->writerCount = 1;
        config_->writerTypes[0] = "SIM CD-RW 1.0";
        config_->writerMedia[0] = kWritesCD;
    }
    // Device states, progress and reservations would otherwise carry over into the next test,
    // since instance() returns the same slots each time.
    void TearDown() override { slots().reset(); }

    DeviceSlots& slots() { return DeviceSlots::instance(); }
    DeviceSlot& writer() { return slots().writer(0); }
    // Reservation times in the tests are relative to the default now of 1000: a reservedUntil of
    // 1090 leaves 90 seconds.
    std::string writers(const std::vector<ConnectionEntry>& connections = {}, time_t now = 1000) {
        return text(Status::writersSection(*config_, slots(), connections, now));
    }

    std::unique_ptr<Config> config_;
};

TEST_F(StatusSectionsTest, WriterStatesShowTheirStepAndProgress) {
    struct Case {
        int32_t state;
        std::string first;
        std::string second;
    };
    // Progress is 37 in every case, yet a free writer shows no percentage. A writer in the reading
    // state has no text of its own: its state cell is empty, but the percentage stays.
    const Case cases[] = {
        {kDeviceFree, "<i18n>free</i18n>", "&nbsp;"},
        {kDeviceBlanking, "<i18n>blanking CD-RW</i18n> (cdrecord)", "&nbsp;37%"},
        {kDeviceMakingImage, "<i18n>creating image</i18n> (mkisofs)", "&nbsp;37%"},
        {kDeviceWriting, "<i18n>writing</i18n> (cdrecord)", "&nbsp;37%"},
        {kDeviceFixating, "<i18n>fixating</i18n> (cdrecord)", "&nbsp;37%"},
        {kDeviceVerifying, "<i18n>verifying</i18n>", "&nbsp;37%"},
        {kDeviceReading, "", "&nbsp;37%"},
    };
    for (const Case& c : cases) {
        writer().deviceState = c.state;
        writer().progress = 37;
        EXPECT_EQ(writers(), writerRow(1, "SIM CD-RW 1.0", c.first, c.second))
            << "state " << c.state;
    }
}

TEST_F(StatusSectionsTest, AWriterInUseShowsItsHolderAndAReservedOneTheTimeLeft) {
    std::vector<ConnectionEntry> connections(2);
    // The holder is found by comparing reservedBy with a connection's number, not with its
    // position in the vector; 3 and 7 at positions 0 and 1 keep the two apart.
    connections[0].number = 3;
    connections[0].user = "alice";
    connections[0].peerAddress = "10.0.0.9";
    connections[1].number = 7;
    connections[1].user = "<script>";
    connections[1].peerAddress = "10.0.0.7";
    writer().deviceState = kDeviceTaken;
    writer().reservedBy = 3;
    // 1090 - 1000 = 90 seconds, shown as 00:01:30. A reservation already over is held at 00:00:00
    // instead of going negative.
    writer().reservedUntil = 1090;
    EXPECT_EQ(writers(connections),
              writerRow(1, "SIM CD-RW 1.0", "<i18n>reserved</i18n> <i18n>by</i18n> alice@10.0.0.9",
                        "00:01:30"));
    writer().reservedBy = 7;
    writer().reservedUntil = 900;  // passed
    EXPECT_EQ(
        writers(connections),
        writerRow(1, "SIM CD-RW 1.0",
                  "<i18n>reserved</i18n> <i18n>by</i18n> &lt;script&gt;@10.0.0.7", "00:00:00"));
    // 25 h 1 min 1 s are left; taken modulo 24 hours this reads 01:01:01. With users hidden the
    // word "by" goes along with the name.
    writer().reservedUntil = 1000 + 25 * 3600 + 61;  // hours modulo a day
    config_->showUsers = false;
    EXPECT_EQ(writers(connections),
              writerRow(1, "SIM CD-RW 1.0", "<i18n>reserved</i18n>", "01:01:01"));
    // The holder has gone: no name, never a stale one.
    config_->showUsers = true;
    // No connection in the list has number 5, so the lookup finds nothing and the row falls back
    // to the bare state.
    writer().reservedBy = 5;
    EXPECT_EQ(writers(connections),
              writerRow(1, "SIM CD-RW 1.0", "<i18n>reserved</i18n>", "01:01:01"));
    // While it writes, the holder stays named.
    writer().reservedBy = 3;
    // Once the state is writing, the second cell shows progress and the remaining reservation time
    // is no longer displayed, although reservedUntil is still set.
    writer().deviceState = kDeviceWriting;
    writer().progress = 37;
    EXPECT_EQ(
        writers(connections),
        writerRow(1, "SIM CD-RW 1.0",
                  "<i18n>writing</i18n> (cdrecord) <i18n>by</i18n> alice@10.0.0.9", "&nbsp;37%"));
}

TEST_F(StatusSectionsTest, EveryConfiguredWriterHasARow) {
    config_->writerCount = 2;
    config_->writerTypes[1] = "SIM DVD+RW 2.0";
    // kWritesCD yields both CD-R and CD-RW, and the further bit appends DVD+RW, so the media cell
    // lists them in that order.
    config_->writerMedia[1] = kWritesCD | kWritesDVDplusRW;
    slots().writer(1).deviceState = kDeviceWriting;
    slots().writer(1).progress = 100;
    EXPECT_EQ(writers(),
              writerRow(1, "SIM CD-RW 1.0", "<i18n>free</i18n>", "&nbsp;") +
                  writerRow(2, "SIM DVD+RW 2.0", "<i18n>writing</i18n> (cdrecord)", "&nbsp;100%",
                            "&nbsp;", "CD-R,CD-RW,DVD+RW"));
}

TEST_F(StatusSectionsTest, ReadersShowOnlyWithCopySupport) {
    config_->readerCount = 2;
    config_->readerIds[0] = "SIM DVD-ROM";
    config_->readerIds[1] = "SIM CD-ROM";
    slots().reader(1).deviceState = kDeviceReading;
    config_->copySupport = false;
    // Without copy support the section is an empty string even though two readers are configured.
    EXPECT_EQ(text(Status::cdromsSection(*config_, slots())), "");
    config_->copySupport = true;
    EXPECT_EQ(text(Status::cdromsSection(*config_, slots())),
              "<tr>" + cell("1") + cell("SIM DVD-ROM") + cell("<i18n>free</i18n>") + "</tr>\n" +
                  "<tr>" + cell("2") + cell("SIM CD-ROM") + cell("<i18n>reading</i18n>") +
                  "</tr>\n");
}

TEST_F(StatusSectionsTest, ConnectionsAndSpoolAgainstTheirLimits) {
    config_->maxOpenConnections = 10;
    config_->maxOpenSessions = 4;
    config_->maxMBytesPerSession = 800;
    // The fields are open projects, all projects, used KB and limit KB. 4095 KB are just under 4
    // MB and round to "4 MB"; 1600 * 1024 KB are 1600 MB, or 1.5625 GB, shown as "1.6 GB".
    SpoolFigures spool{2, 5, 3 * 1024 + 1023, 1600 * 1024};
    EXPECT_EQ(text(Status::connectsSection(*config_, 3, spool)),
              "<tr>\n" + cell("<i18n>Connections</i18n>") + cell("3") + cell("10") + "</tr><tr>\n" +
                  cell("<i18n>Projects</i18n>") + cell("2") + cell("4") + "</tr>\n");
    EXPECT_EQ(text(Status::storeSection(*config_, spool)),
              "<tr>" + cell("5 <i18n>projects</i18n>") + cell("800 MB <i18n>per project</i18n>") +
                  "</tr><tr>" + cell("4 MB") + cell("1.6 GB") + "</tr>\n");
    spool.sessionsTotal = 1;
    EXPECT_NE(text(Status::storeSection(*config_, spool)).find(cell("1 <i18n>project</i18n>")),
              std::string::npos);
}

TEST_F(StatusSectionsTest, ConfigurationErrorShowsTheBracketedCommandInAGreyBox) {
    Exception error("Cannot find /usr/bin/cdrecord-dummy.");
    // Only the first bracketed part is moved into the box and loses its brackets; the later
    // [retry] stays plain text.
    error.setHint("Install it: [apt-get install wodim] and [retry]");
    EXPECT_EQ(text(Status::configurationErrorText(error)),
              "<h2>Server Configuration Error</h2>\n"
              "<h3>Cannot find /usr/bin/cdrecord-dummy.</h3>\n"
              "Install it: \n<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td>\n"
              "apt-get install wodim\n</tr></td></table>\n and [retry]\n"
              "<h3>Reload this page to try again!</h3>\n");
}

TEST_F(StatusSectionsTest, AboutPageNamesTheToolsInUse) {
    config_->cdrecordVersion = "Cdrecord-Dummy 2.01";
    config_->mkisofsVersion = "genisoimage 1.1.11 <Linux>";
    // An empty mpg123 version drops its row from the page altogether, which the search for the
    // bare name checks.
    config_->mpg123Version = "";
    std::string page = text(Status::aboutPage(*config_));
    EXPECT_TRUE(
        page.starts_with("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"
                         "        \"http://www.w3.org/TR/html4/loose.dtd\">\n"));
    EXPECT_EQ(page.find("mpg123"), std::string::npos);
    EXPECT_NE(page.find(">genisoimage 1.1.11 &lt;Linux&gt;</a>"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"" + std::string(kProjectHome) + "\">Cdrecord-Dummy 2.01</a>"),
              std::string::npos);
    // The project link belongs to the Cdrecord-Dummy version string; with wodim in its place the
    // address must not appear anywhere on the page. The page is built anew because each call reads
    // the configuration as it then stands.
    config_->cdrecordVersion = "wodim 1.1.11";
    config_->mpg123Version = "1.31.2";
    page = text(Status::aboutPage(*config_));
    EXPECT_NE(page.find("\">mpg123</a> 1.31.2</td></tr>\n"), std::string::npos);
    EXPECT_EQ(page.find(kProjectHome), std::string::npos);
    EXPECT_TRUE(page.ends_with("</table>\n</body>\n</html>\n"));
}

TEST_F(StatusSectionsTest, TheJsonStatusHoldsThePagesDataAsValidJson) {
    config_->writerCount = 2;
    config_->writerTypes[1] = "SIM \"DVD\"";
    config_->writerMedia[0] = 0;  // no report: CDs
    config_->writerDVDplusRW[0] = 0;
    // kWritesCDR alone gives CD-R without CD-RW, in contrast to the first writer, whose zero media
    // falls back to both.
    config_->writerMedia[1] = kWritesCDR | kWritesDVDplusRW;
    config_->maxOpenConnections = 10;
    config_->maxOpenSessions = 4;
    config_->maxMBytesPerSession = 800;
    config_->copySupport = false;
    writer().deviceState = kDeviceWriting;
    writer().progress = 37;
    writer().fifoPercent = 91;
    slots().writer(1).deviceState = kDeviceTaken;
    slots().writer(1).reservedBy = 3;
    slots().writer(1).reservedUntil = 1090;
    std::vector<ConnectionEntry> connections(1);
    connections[0].number = 3;
    connections[0].user = "</script>\x01";
    connections[0].peerAddress = "10.0.0.9";
    RecentSessions recent;
    recent.add("20261221", "03:00:00", "bob\xff@10.0.0.8", 700 * 1048576LL, "OK");
    SpoolFigures spool{2, 5, 3 * 1024, 1600 * 1024};
    // The whole document is compared, so adding, renaming or reordering a field means changing
    // this string too. Dates and sizes stay raw here: 20261221 and 734003200, where the HTML page
    // formats them. The spool's KB become MB, 1600 * 1024 giving 1600.
    const std::string expected =
        "{\"product\":\"Lyrserver\",\"version\":\"2.4.2\",\"configurationError\":null,"
        "\"writers\":[{\"number\":1,\"type\":\"SIM CD-RW 1.0\",\"media\":[\"CD-R\",\"CD-RW\"],"
        "\"stateCode\":4,"
        "\"state\":\"writing\",\"progress\":37,\"fifo\":91,\"holder\":null,"
        "\"reservationSecondsLeft\":0,\"elapsedSeconds\":0,\"stepSeconds\":0,"
        "\"sizeMB\":null,\"bytesPerSecond\":null,\"secondsLeft\":null},"
        "{\"number\":2,\"type\":\"SIM \\\"DVD\\\"\",\"media\":[\"CD-R\",\"DVD+RW\"],"
        "\"stateCode\":1,\"state\":\"reserved\","
        "\"progress\":0,\"fifo\":100,"
        "\"holder\":\"\\u003c/script\\u003e\\u0001@10.0.0.9\",\"reservationSecondsLeft\":90,"
        "\"elapsedSeconds\":0,\"stepSeconds\":0,\"sizeMB\":null,\"bytesPerSecond\":null,"
        "\"secondsLeft\":null}],"
        "\"readers\":[],\"connections\":{\"open\":1,\"limit\":10},"
        "\"sessions\":{\"open\":2,\"limit\":4},"
        "\"spool\":{\"sessions\":5,\"usedMB\":3,\"limitMB\":1600,\"limitMBPerSession\":800},"
        "\"statistics\":{\"sessionsSinceStart\":1,\"sessionsTotal\":1,"
        "\"writtenMBSinceStart\":700,\"writtenMBTotal\":700},"
        "\"recentSessions\":[{\"number\":1,\"date\":\"20261221\",\"time\":\"03:00:00\","
        "\"client\":\"bob\\ufffd@10.0.0.8\",\"size\":734003200,\"result\":\"OK\"}],"
        "\"freeWriters\":0,\"queueLengths\":{\"session\":0,\"writer\":0,\"reader\":0},"
        "\"queue\":[],\"uploads\":[]}\n";
    EXPECT_EQ(text(Status::json(*config_, slots(), connections, spool, recent, "", 1000)),
              expected);
    config_->showUsers = false;
    std::string hidden =
        text(Status::json(*config_, slots(), connections, spool, recent, "Cannot find x", 1000));
    EXPECT_NE(hidden.find("\"configurationError\":\"Cannot find x\""), std::string::npos);
    // With users hidden, neither the writer's holder nor a recent client may leak through;
    // searching for fragments finds them in any escaped form that keeps the letters.
    EXPECT_EQ(hidden.find("script"), std::string::npos) << hidden;
    EXPECT_EQ(hidden.find("bob"), std::string::npos) << hidden;
    EXPECT_NE(hidden.find("\"client\":\"anonymous\""), std::string::npos) << hidden;
}

TEST(StatusServerTest, RedirectsToTheMainPortOfTheRequestedHost) {
    struct Case {
        const char* host;
        const char* location;
    };
    // A usable host loses its own port and gets the given one, so lyr.test:8080 turns into
    // lyr.test:12411, and an IPv6 address keeps its brackets. Otherwise the second argument, the
    // server's own address, takes the host's place.
    const Case cases[] = {
        {"lyr.test", "http://lyr.test:12411"},
        {"lyr.test:8080", "http://lyr.test:12411"},
        {"192.168.1.5:81", "http://192.168.1.5:12411"},
        {"[::1]:81", "http://[::1]:12411"},
        {"", "http://10.1.2.3:12411"},                  // no Host header
        {"evil.test/x?<", "http://10.1.2.3:12411"},     // not a host name
        {"[::1\"><script>]", "http://10.1.2.3:12411"},  // not an address
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(StatusServer::location(String(c.host), String("10.1.2.3"), 12411)),
                  c.location)
            << c.host;
}

// A real status port: a client that connects and says nothing does not stop
// the next one from being redirected at once.
TEST_F(StatusSectionsTest, ASilentClientDoesNotHoldTheStatusPort) {
    int port;
    {
        // Port 0 lets the system pick a free port. The inner block closes the probe before launch,
        // which needs to bind that same port.
        ServerSocket probe(0, 1, 0ms);
        port = lyrtest::boundPort(probe.getFd());
    }
    StatusServer::launch(port);
    Descriptor silent;
    const auto listening = std::chrono::steady_clock::now() + scaledWait(30s);
    // launch starts listening in another thread, so early connects may be refused; the loop
    // retries every 20 ms up to the scaled limit.
    while (!silent.valid() && std::chrono::steady_clock::now() < listening) {
        silent = lyrtest::connectLoopback(port);  // once the thread listens
        if (!silent.valid()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(silent.valid());
    // The silent descriptor stays open until the test ends, so this second client is served while
    // the first is still connected.
    Descriptor client = webtest::connectTo(port);
    webtest::sendAll(client.get(), "GET /anything HTTP/1.0\r\n\r\n");
    // A server stuck on the silent client would send nothing within the 5 seconds, leaving an
    // empty reply and a failed status line check instead of a hang.
    webtest::Reply reply(webtest::readAll(client.get(), 5s));
    EXPECT_EQ(reply.statusLine, "HTTP/1.0 301 Moved Permanently");
    // The request carries no Host header, so the address the client connected to is used, with
    // portNo from the fixture's published configuration.
    EXPECT_EQ(reply.field("Location"), "http://127.0.0.1:12411");
}

}  // namespace

namespace {

TEST(StatusFigures, SizesReadInHumanUnits) {
    // One decimal is shown where it is not zero, as in 1536 bytes = 1.5 KB. 1023.5 MB moves up to
    // "1 GB" rather than reading as 1024 MB.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1536, "1.5 KB"},
        {40978432, "39.1 MB"},
        {294 * 1048576LL, "294 MB"},
        {1048576LL * 1023 + 524288, "1 GB"},
        {3 * 1073741824LL + 107374182, "3.1 GB"},
    };
    // Inside the loop the name text is the expected string and hides the helper function text().
    for (const auto& [bytes, text] : cases) EXPECT_EQ(humanSize(bytes), text) << bytes;
}

// The estimate takes the pace of the part done for the rest: a quarter done
// in 30 s leaves 90 s, at a quarter of the step's size per 30 s.
TEST(StatusFigures, AWritersTimeLeftFollowsThePaceOfItsStep) {
    DeviceSlot slot;
    // takenAt is in seconds while stepStartedMs and the time passed to writerJob are in
    // milliseconds: 1000 - 900 gives 100 s since taking, and 1'000'000 - 970'000 gives 30 s in
    // this step.
    slot.takenAt = 900;
    slot.deviceState = kDeviceWriting;
    slot.stepStartedMs = 970'000;
    slot.stepSizeMB = 120;
    slot.progress = 25;
    WriterJob job = writerJob(slot, 1'000'000);
    EXPECT_EQ(job.elapsedSeconds, 100);
    EXPECT_EQ(job.stepSeconds, 30);
    EXPECT_EQ(job.secondsLeft, 90);
    // 25% of 120 MB is 30 MB, done in 30 s, so the pace is 1048576 bytes per second; the other 75%
    // then takes 30 * 75 / 25 = 90 s.
    EXPECT_EQ(job.bytesPerSecond, 30 * 1048576LL / 30);
    // With nothing done there is no pace to project, and -1 stands for an unknown time.
    slot.progress = 0;
    EXPECT_EQ(writerJob(slot, 1'000'000).secondsLeft, -1);  // no pace yet
    slot.deviceState = kDeviceTaken;
    EXPECT_EQ(writerJob(slot, 1'000'000).secondsLeft, -1);  // waiting for a medium
}

class QueueSectionTest : public StatusSectionsTest {
  protected:
    // Every entry has waited since second 925, which makes 75 s at the tests' time of 1000, shown
    // as 1:15. Only waiters for a writer name a medium.
    static ConnectionEntry waiting(int32_t number, QueueKind kind, int32_t rank,
                                   const std::string& user) {
        ConnectionEntry entry;
        entry.number = number;
        entry.user = user;
        entry.peerAddress = "10.0.0.5";
        entry.waitingFor = kind;
        entry.waitingSince = 1000 - 75;
        entry.rank = rank;
        entry.medium = kind == QueueKind::writer ? "DVD+RW" : "";
        return entry;
    }
};

// The waiting connections come sorted by queue and rank, with client texts
// escaped (or hidden), and the uploads with their state.
TEST_F(QueueSectionTest, TheQueueShowsWaitersByRankAndUploadsWithTheirState) {
    LiveState live;
    // The entries are deliberately out of order, with writer rank 2 ahead of rank 1 and the
    // session waiter after both. The last, default entry waits for nothing and is not counted in
    // the queue.
    live.connections = {waiting(4, QueueKind::writer, 2, "<b>eve</b>"),
                        waiting(5, QueueKind::writer, 1, "al"),
                        waiting(6, QueueKind::session, 1, "sam"), ConnectionEntry{}};
    live.uploads = {{5, "al-disc", 2 * 1048576, 1048576 + 104858, true},
                    {6, "sam-x", 1024, 1024, false}};
    live.nowMs = 1'000'000;
    const std::string section = text(Status::queueSection(*config_, live));
    // The three rows are searched for as one string, so their order and adjacency are checked as
    // well: the session queue first, then the writer queue by rank.
    const std::string rows =
        "<tr>" + cell("1") + cell("<i18n>a project</i18n>") + cell("&nbsp;") +
        cell("sam@10.0.0.5") + cell("1:15") + "</tr>\n<tr>" + cell("1") +
        cell("<i18n>a writer</i18n>") + cell("DVD+RW") + cell("al@10.0.0.5") + cell("1:15") +
        "</tr>\n<tr>" + cell("2") + cell("<i18n>a writer</i18n>") + cell("DVD+RW") +
        cell("&lt;b&gt;eve&lt;/b&gt;@10.0.0.5") + cell("1:15") + "</tr>\n";
    EXPECT_NE(section.find(rows), std::string::npos) << section;
    EXPECT_NE(section.find("<tr>" + cell("al-disc") + cell("al@10.0.0.5") + cell("1.1 MB / 2 MB") +
                           cell("<i18n>paused</i18n>") + "</tr>"),
              std::string::npos)
        << section;
    EXPECT_NE(section.find(cell("<i18n>flowing</i18n>")), std::string::npos);

    config_->showUsers = false;
    const std::string hidden = text(Status::queueSection(*config_, live));
    EXPECT_EQ(hidden.find("eve"), std::string::npos) << hidden;
    EXPECT_EQ(hidden.find("al-disc"), std::string::npos) << hidden;
    // The upload's name starts with the user's name, so with users hidden al-disc is cut to disc.
    EXPECT_NE(hidden.find(cell("disc")), std::string::npos) << hidden;

    // Users are still hidden here, hence the null clients below. The recent sessions come from the
    // process-wide model, so the checks look only at queue and upload fragments.
    const std::string json = text(Status::json(*config_, slots(), live.connections, {},
                                               Status::recent(), "", 1000, live.uploads));
    EXPECT_NE(json.find("\"queueLengths\":{\"session\":1,\"writer\":2,\"reader\":0}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("{\"kind\":\"writer\",\"rank\":2,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"waitingSeconds\":75,\"client\":null,\"medium\":\"DVD+RW\"}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("{\"session\":\"disc\",\"client\":null,\"bytes\":1153434,\"size\":2097152,"
                        "\"paused\":true,\"state\":\"paused\"}"),
              std::string::npos)
        << json;
}

TEST_F(QueueSectionTest, AnEmptyQueueSaysSo) {
    // Both halves of the section stay on the page when there is nothing to list, each with its own
    // sentence.
    const std::string section = text(Status::queueSection(*config_, LiveState{}));
    EXPECT_NE(section.find("<i18n>Nobody is waiting.</i18n>"), std::string::npos);
    EXPECT_NE(section.find("<i18n>No upload in progress.</i18n>"), std::string::npos);
}

}  // namespace
