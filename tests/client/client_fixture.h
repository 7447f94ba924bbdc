// A running server and lyradesk pointed at it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "client_run.h"
#include "integration/server_fixture.h"

namespace lyrtest {

class ClientFixture : public RunningServer {
  protected:
    // The environment that points the client at the instance, anonymous unless
    // extra names a user.
    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
        extra["LYRADESK_SERVER"] = "127.0.0.1:" + std::to_string(instance->port());
        extra.emplace("LYRADESK_USER", "");
        return extra;
    }
    ClientRun run(const std::vector<std::string>& args,
                  std::map<std::string, std::string> extra = {}) {
        return runClient(args, env(std::move(extra)));
    }
    // lyrsim's output without its last line end; the command must succeed.
    std::string lyrsim(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"lyrsim"};
        all.insert(all.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(instance->runTool(all, &out), 0) << out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    TempDir source;
};

// A small tree with the names that break naive encodings: blanks, "%",
// backslashes, UTF-8, shell characters, a tab when withTab; nested and empty
// directories, an empty file, a file of more than one upload piece, and
// files with modes 0751 and 0600.
inline void makeOddTree(const std::string& root, bool withTab) {
    std::vector<std::pair<std::string, std::string>> files = {
        {"plain.txt", "plain\n"},
        {"with blank.txt", "blank\n"},
        {"percent %41 %u20ac 100%", "percent\n"},
        {"back\\slash\\_x", "backslash\n"},
        {"caf\xc3\xa9 \xe2\x82\xac.txt", "utf-8\n"},
        {"-leading dash #hash ;semi $(x)", "shell\n"},
        {"deep dir/sub dir/inner file", std::string(300000, 'z') + "end"},
        {"deep dir/empty", ""},
    };
    if (withTab) files.emplace_back("tab\there", "tab\n");
    for (const auto& [name, content] : files) {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + name).parent_path());
        std::ofstream(root + "/" + name, std::ios::binary) << content;
    }
    std::filesystem::create_directories(root + "/empty dir");
    chmod((root + "/plain.txt").c_str(), 0751);
    chmod((root + "/with blank.txt").c_str(), 0600);
}

}  // namespace lyrtest
