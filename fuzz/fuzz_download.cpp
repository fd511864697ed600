// The download's answer handling: a client whose results, lengths and buffers come from the
// fuzzer. The target must hold exactly the bytes accepted, and nothing may leak.

#include "vaultclient/VaultClient.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {
// Splits the input into a size, a block size and a script of two bytes for each GetSegment call.
// CopyFile pulls its segments from the scripted client into a file named after the process. On
// success the file's length must equal the size asked for; on failure the error's code must equal
// the returned result.
class FuzzedClient : public QORHttpClient {
public:
    FuzzedClient(const uint8_t* data, size_t size) : QORHttpClient(""), data_(data), size_(size) {}
    int32_t GetSegment(const char*, int32_t, int32_t, int32_t, uint64_t length, uint8_t*& buffer,
                       int32_t& dataLength, void*) override {
        // Once the input runs out both bytes are 0, which means success with exactly the length
        // asked for.
        uint8_t a = next(), b = next();
        int32_t result = (a & 0x80) ? -1 : 0;
        int32_t n = static_cast<int32_t>(length);
        switch (a & 7) {
        case 0:
            n = static_cast<int32_t>(length) - b;
            break;
        case 1:
            n = static_cast<int32_t>(length) + b;
            break;
        case 2:
            n = -static_cast<int32_t>(b);
            break;
        case 3:
            n = 0;
            break;
        default:
            break;
        }
        if (!(a & 0x40)) {
            // A length of zero or less still comes with one real byte, so the caller has a buffer
            // to free even then.
            std::size_t bytes = n > 0 ? static_cast<std::size_t>(n) : 1;
            buffer = static_cast<uint8_t*>(::operator new(bytes));
            for (std::size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<uint8_t>(i);
        }
        dataLength = n;
        // The size is at most 255 * 37 = 9435, so even one byte a call stays under this limit.
        if (++calls_ > 10000) std::abort(); // the download must end
        return result;
    }

private:
    uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
    const uint8_t* data_;
    size_t size_, pos_ = 0;
    int calls_ = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    uint32_t sourceSize = data[0] * 37u;
    // Runs from -8 to 247, so zero and negative block sizes are tried too.
    int32_t block = static_cast<int32_t>(data[1]) - 8;
    static const std::string target = "/tmp/vaultclient-fuzz-download-" + std::to_string(getpid());
    FuzzedClient client(data + 2, size - 2);
    QORUnicodeString address = "http://127.0.0.1:9/x";
    PRAXIVaultError error;
    int32_t r =
        PRAXVaultServices::CopyFile(&client, address, sourceSize, target.c_str(), error, block);
    if (r == 0) {
        FILE* f = std::fopen(target.c_str(), "rb");
        if (!f) std::abort();
        std::fseek(f, 0, SEEK_END);
        long got = std::ftell(f);
        std::fclose(f);
        if (got != static_cast<long>(sourceSize)) std::abort(); // complete, or a failure
    } else if (error.code != r) {
        std::abort();
    }
    return 0;
}
