// A surface id from outside names only this user's surfaces: an object that another user owns
// or may write is refused by the lookup, by the program's reading of an image form that names
// it, and nothing of it is read or written.

#include "platform/surface/QelIoSurface.hh"
#include "platform/QelLog.hh"
#include "tests/support/QelSurfaceObject.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace qel::surface;

namespace {

constexpr uint64_t kPublished = 5;

// A valid 4 x 4 surface published as sequence 5, never signalled, with the mode and, when
// `owner` is not -1, that owner (and group).
uint32_t plant(mode_t mode, uid_t owner = (uid_t)-1)
{
    qeltest::SurfaceHeader header;
    header.published = kPublished;
    uint32_t id = qeltest::makeSurfaceObject(header);
    EXPECT_NE(id, 0u);
    int fd = shm_open(objectName(id).c_str(), O_RDWR, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(fchmod(fd, mode), 0);  // shm_open's mode passes the umask
    if (owner != (uid_t)-1) {
        EXPECT_EQ(fchown(fd, owner, owner), 0) << strerror(errno);
    }
    close(fd);
    return id;
}

uint64_t signalSequence(uint32_t id)
{
    uint64_t sequence = ~0ull;
    int fd = shm_open(objectName(id).c_str(), O_RDONLY, 0);
    if (fd >= 0) {
        if (pread(fd, &sequence, sizeof sequence, kSignalSequenceOffset) != (ssize_t)sizeof sequence)
            sequence = ~0ull;
        close(fd);
    }
    return sequence;
}

struct Case {
    const char *what;
    mode_t mode;
    uid_t owner;
    const char *refusal;  // NULL: opened
};

// Each case through the lookup (as the runner client's reader opens a surface) and through the
// program's reading of the image form: opened and signalled, or refused with the reason logged
// and its signal sequence untouched.
void check(const Case &c)
{
    SCOPED_TRACE(c.what);
    uint32_t id = plant(c.mode, c.owner);
    qel::log::Capture capture;
    QelIoSurfaceRef surface = QelIoSurfaceLookup(id);
    EXPECT_EQ(surface != nullptr, c.refusal == nullptr);
    if (surface) {
        QelIoSurface_release(surface);
    } else {
        EXPECT_EQ(capture.count(c.refusal), 1u) << "Surface " << id << " " << c.refusal;
    }
    EXPECT_EQ(qeltest::libraryReadsImage(id), c.refusal == nullptr);
    if (c.refusal) {
        EXPECT_EQ(capture.count("IOSurfaceLookup(" + std::to_string(id) + ") failed."), 1u);
        EXPECT_EQ(signalSequence(id), 0u) << "a refused object was written";
    } else {
        EXPECT_EQ(signalSequence(id), kPublished);
    }
    qeltest::removeSurfaceObject(id);
}

}  // namespace

TEST(SurfaceOwner, AnObjectThatAnotherUserMayWriteIsRefused)
{
    const char *const writable = "can be written by other users";
    const Case cases[] = {
        {"owner only", 0600, (uid_t)-1, nullptr},
        {"readable by all", 0644, (uid_t)-1, nullptr},
        {"readable by the group", 0640, (uid_t)-1, nullptr},
        {"writable by the group", 0620, (uid_t)-1, writable},
        {"writable by others", 0602, (uid_t)-1, writable},
        {"writable by all", 0666, (uid_t)-1, writable},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(SurfaceOwner, AnObjectOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving an object to another user (fchown) takes root";
    check({"owned by nobody, owner only", 0600, 65534, "belongs to another user"});
}
