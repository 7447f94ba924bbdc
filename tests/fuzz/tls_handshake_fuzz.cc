// The first bytes a client sends to the TLS port: whatever they are, the
// server's handshake fails (the client never answers the server) without
// waiting for the time limit once the input has ended, and the transport then
// reads only the end of the input and takes no writes.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "foundation/tls.h"
#include "fuzz_support.h"

namespace {

// A throwaway key and a certificate of its own for it, written to the
// scratch directory and loaded as the server's.
std::shared_ptr<const TlsServerContext> makeContext() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    if (key == nullptr || certificate == nullptr) std::abort();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    if (X509_sign(certificate, key, EVP_sha256()) == 0) std::abort();
    const std::string certificateFile = fuzz::scratchDir() + "/server.pem";
    const std::string keyFile = fuzz::scratchDir() + "/server.key";
    FILE* out = std::fopen(certificateFile.c_str(), "w");
    if (out == nullptr || PEM_write_X509(out, certificate) != 1) std::abort();
    std::fclose(out);
    out = std::fopen(keyFile.c_str(), "w");
    if (out == nullptr || PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        std::abort();
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return TlsServerContext::load(certificateFile, keyFile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<const TlsServerContext> context = [] {
        signal(SIGPIPE, SIG_IGN);
        return makeContext();
    }();
    // What fits in the socket's buffer at once: the client's side only writes.
    if (size > 32 * 1024) return 0;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(ends[1], data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    ::shutdown(ends[1], SHUT_WR);
    {
        TlsTransport transport(ends[0], context);
        const std::string failure = transport.handshake(std::chrono::seconds(20));
        if (failure.empty() || failure == "timed out") std::abort();
        char buffer[64];
        if (transport.read(buffer, sizeof buffer) != 0) std::abort();
        if (transport.waitReadable(0) != 1) std::abort();
        if (transport.write("x", 1) != -1) std::abort();
        transport.finish();
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return 0;
}
