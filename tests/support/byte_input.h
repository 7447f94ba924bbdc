// Test helper: a connection stream whose input is a given run of bytes.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/connection_stream.h"
#include "foundation/descriptor.h"
#include "foundation/transport.h"

namespace lyrtest {

// The bytes in an anonymous file, read through a plain transport as a
// connection's input would be; rest() takes what is left unread.
struct ByteInput {
    Descriptor file;
    DescriptorTransport transport;
    ConnectionStream stream;

    explicit ByteInput(std::string_view bytes)
        : file(memfd_create("input", MFD_CLOEXEC)), transport(file.get()), stream(transport) {
        if (!file.valid() ||
            ::write(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            ::lseek(file.get(), 0, SEEK_SET) != 0)
            throw std::runtime_error("memfd");
    }

    static std::string rest(ConnectionStream& in) {
        std::string text;
        for (int c; (c = in.read()) >= 0;) text += static_cast<char>(c);
        return text;
    }
};

}  // namespace lyrtest
