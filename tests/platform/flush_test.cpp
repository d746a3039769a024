// The flush to stable storage on an open file and folder, and its failure on
// a descriptor that is not open.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/flush.h"
#include "tests/support/temp_folder.h"

namespace {

TEST(FlushToStorage, FlushesAWrittenFileAndItsFolder) {
    const support::TTempFolder temp;
    const std::string& folder = temp.path();
    const std::string file = temp / "file";
    // O_EXCL makes the open fail if the file already exists, so the test only goes on with a file
    // it created.
    const int descriptor = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(write(descriptor, "bytes", 5), 5);
    EXPECT_TRUE(flush::ToStorage(descriptor));
    close(descriptor);

    // The file's name is an entry in the folder, so flushing the file alone need not make the name
    // durable.
    const int folderDescriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderDescriptor, 0);
    EXPECT_TRUE(flush::ToStorage(folderDescriptor));
    close(folderDescriptor);
}

TEST(FlushToStorage, FailsWithEbadfOnADescriptorThatIsNotOpen) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    // The second number was valid until the close above; nothing may open a descriptor in between,
    // or it could be reused.
    for (int descriptor : {-1, pipeEnds[1]}) {
        SCOPED_TRACE(descriptor);
        // Cleared each round so that EBADF left from the first pass cannot satisfy the second.
        errno = 0;
        EXPECT_FALSE(flush::ToStorage(descriptor));
        EXPECT_EQ(errno, EBADF);
    }
}

}  // namespace
