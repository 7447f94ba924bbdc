// A temporary instance for the reload tests: configuration, home, log and
// spool directories, and stand-in tools (shell scripts that print captured
// output of the real tools) in a directory put first in PATH.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "config/config.h"
#include "support/temp_dir.h"

class ReloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        etc = dir.file("etc");
        home = dir.file("home");
        log = dir.file("log");
        spool = dir.file("spool");
        bin = dir.file("bin");
        configPath = etc + "/config";
        for (const std::string& d : {etc, home, log, spool, bin}) ::mkdir(d.c_str(), 0755);
        savePath = getenv("PATH") ? getenv("PATH") : "";
        saveHome = getenv("HOME") ? getenv("HOME") : "";
        setenv("PATH", (bin + ":" + savePath).c_str(), 1);
        standInCdrecord("cdrecord");
        tool("dvd+rw-format");
        tool("growisofs");
        // The tool runs read the active configuration (for the log settings).
        writeConfig("");
        Config::publish(std::make_shared<Config>(configPath.c_str()));
    }
    void TearDown() override {
        setenv("PATH", savePath.c_str(), 1);
        if (saveHome.empty())
            unsetenv("HOME");
        else
            setenv("HOME", saveHome.c_str(), 1);
    }

    // A stand-in program bin/NAME: for the arguments ARGS it prints the text
    // given by answer() and exits with its status (0 when none was given).
    void tool(const std::string& name) {
        std::string answers = dir.file("answers/" + name);
        std::string script =
            dir.write("bin/" + name,
                      "#!/bin/sh\n"
                      "key=$(printf '%s' \"$*\" | tr -c 'A-Za-z0-9.,=+-' '_')\n"
                      "dir='" +
                          answers +
                          "'\n"
                          "if [ -f \"$dir/$key.out\" ]; then cat \"$dir/$key.out\"; fi\n"
                          "if [ -f \"$dir/$key.rc\" ]; then exit \"$(cat \"$dir/$key.rc\")\"; fi\n"
                          "exit 0\n");
        ::chmod(script.c_str(), 0755);
    }
    void answer(const std::string& name, const std::string& args, const std::string& output,
                int status = 0) {
        std::string key;
        for (char c : args)
            key += std::isalnum(static_cast<unsigned char>(c)) || std::strchr(".,=+-", c) ? c : '_';
        dir.write("answers/" + name + "/" + key + ".out", output);
        dir.write("answers/" + name + "/" + key + ".rc", std::to_string(status));
    }
    // A cdrecord that answers as the real one did: wodim's version and help,
    // the scan of one DVD writer at 1,0,0 and its inquiry.
    void standInCdrecord(const std::string& name) {
        tool(name);
        answer(name, "-version", fixture("wodim-version-01.txt"));
        answer(name, "-help", fixture("wodim-help-local-01.txt"));
        answer(name, "-scanbus", fixture("wodim-scanbus-01.txt"));
        answer(name, "dev=1,0,0 -inq", fixture("cdrecord-inq-prodvd-01.txt"));
    }

    // Captured output of a real tool, without the lines that name its source.
    static std::string fixture(const std::string& name) {
        std::istringstream in(TempDir::read(LYR_SOURCE_DIR "/tests/fixtures/tool-output/" + name));
        std::string out;
        bool header = true;
        for (std::string line; std::getline(in, line);) {
            if (header && line.rfind("# ", 0) == 0) continue;
            header = false;
            out += line + "\n";
        }
        return out;
    }

    // The instance's settings (running as root), followed by `extra`.
    std::string baseText() const {
        return "user=root\ngroup=root\nhomeDir=" + home + "\nlogDir=" + log +
               "\nspoolDir=" + spool + "\n";
    }
    void writeConfig(const std::string& extra) { dir.write("etc/config", baseText() + extra); }
    // A Config loaded from the instance's settings and `extra`; not active.
    std::shared_ptr<Config> load(const std::string& extra) {
        writeConfig(extra);
        return std::make_shared<Config>(configPath.c_str());
    }
    // Makes that Config active, reloads it and returns the result.
    std::shared_ptr<const Config> reload(const std::string& extra = "") {
        Config::publish(load(extra));
        Config::reload();
        return Config::current();
    }

    static std::string errorOf(const Config& c) {
        return c.error ? c.error->getMessage().cString() : "(no error)";
    }
    template <typename Step>
    static std::string failureOf(Step step) {
        try {
            step();
        } catch (const Exception& e) {
            return e.getMessage().cString();
        }
        return "(no error)";
    }

    TempDir dir;
    std::string etc, home, log, spool, bin, configPath;
    std::string savePath, saveHome;
};
