// Test helper: the tree of a data session that the burn tests write to a disc.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

// Below root: nested directories, names with blanks, UTF-8 and 200
// characters, an empty file and 1.8 MB of varied bytes.
inline void makeDiscTree(const std::string& root) {
    auto put = [](const std::string& path, const std::string& data) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << data;
    };
    const std::string deep = root + "/a b/ünïcödé/" + std::string(200, 'n');
    put(root + "/empty", "");
    put(root + "/a b/file with blanks.txt", "blanks\n");
    put(deep + "/" + std::string(200, 'f'), std::string(300000, 'x'));
    std::string data(1500000, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31 % 251);
    put(root + "/a b/data.bin", data);
}
