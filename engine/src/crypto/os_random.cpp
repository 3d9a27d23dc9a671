/*
 * Fills a buffer from getrandom, looping over short reads and retrying when interrupted; any other
 * error, or a zero-byte read, gives false.
 */
#include "crypto/os_random.h"

#include <cerrno>

#include <sys/random.h>

namespace quorvel {

bool os_random_bytes(uint8_t* out, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = getrandom(out + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace quorvel
