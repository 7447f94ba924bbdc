// How lyradesk streams an upload: commands follow each other without waiting
// for their replies, but never more than a window of them unanswered.
#include "client/upload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "client_run.h"
#include "scripted_server.h"
#include "support/temp_dir.h"

TEST(PipelinedUpload, NeverMoreCommandsUnansweredThanTheWindow) {
    // A server that answers only once the client waits: the client sends a
    // full window, then one more command for each reply.
    lyrtest::ScriptedServer server(lyrtest::ScriptedServer::HoldReplies{}, {"putFile", "mkdir"});
    TempDir tree;
    const size_t files = 3 * kUploadWindow + 5;
    for (size_t i = 0; i < files; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03zu", i);
        // Data with line ends: read as lines they would be replied to.
        std::ofstream(tree.file(name)) << "data\nof " << name << "\n";
    }
    ClientRun run = runClient({"upload", tree.path(), "--session", "s", "--user", "u"},
                              {{"LYRADESK_SERVER", server.address()}, {"LYRADESK_PASSWORD", "p"}});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(server.maxHeld(), kUploadWindow);
    // Every file is reported stored, in the order sent.
    const std::regex stored("stored f([0-9]+)\n");
    size_t next = 0;
    for (auto m = std::sregex_iterator(run.out.begin(), run.out.end(), stored);
         m != std::sregex_iterator(); ++m)
        EXPECT_EQ(std::stoul((*m)[1]), next++);
    EXPECT_EQ(next, files) << run.out;
}
