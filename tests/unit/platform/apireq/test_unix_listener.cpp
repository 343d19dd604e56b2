// The Unix-domain listener in a temporary directory: listening and accepting, a stale socket file
// replaced, a regular file and a socket in use refused, and the arguments it takes.
#include <qoru/apireq.h>
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using qoru::test::TempDir;

// The address starts zeroed and at most sizeof sun_path - 1 bytes are copied, so the path always
// ends in a NUL. strncpy cuts a longer path without an error, so this helper suits only paths that
// fit.
sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A blocking client connection, or -1 with errno.
int connectTo(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close() may overwrite errno, so the code from connect() is kept across it. The stale
        // socket test compares it with ECONNREFUSED, and other tests print it.
        int code = errno;
        close(fd);
        errno = code;
        return -1;
    }
    return fd;
}

// A socket file that nothing listens on any more, as a process that died leaves it.
void leaveStaleSocket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = addressOf(path);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    // Closing a bound socket does not unlink its file, so the path stays behind with no listener.
    close(fd);
}

class UnixListenerTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early. The body runs before the members are destroyed,
    // so the sockets close before m_dir goes.
    ~UnixListenerTest() override
    {
        for (int fd : m_fds)
            close(fd);
    }

    // Mode and backlog travel as integers packed into pointers. A descriptor that comes back
    // belongs to the fixture, so tests must not close it themselves.
    int listenOn(const std::string& path, void* mode = nullptr, void* backlog = nullptr)
    {
        // Cleared so that a message from an earlier refusal cannot pass for this call's. m_code
        // keeps its old value on success, so it means something only after a failure.
        m_error = {};
        GError* error = nullptr;
        int fd = api_listener_create_unixsocket(m_apiServer, path.c_str(), mode, backlog, &error);
        if (error) {
            m_error = error->message;
            m_code = error->code;
            g_error_free(error);
        }
        if (fd >= 0)
            m_fds.push_back(fd);
        return fd;
    }

    // Accepts one connection on the non-blocking listener, spinning the main loop until it comes.
    bool acceptOne(int listener)
    {
        int accepted = -1;
        qoru::test::runUntil([&] {
            // EAGAIN only says that no client has come yet, so the wait goes on; any other error
            // ends it at once and makes the method return false. errno is read only when accept4
            // has failed.
            accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            return accepted >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        });
        if (accepted < 0)
            return false;
        // The accepted end goes last into the list, so m_fds.back() names it right after a
        // successful call.
        m_fds.push_back(accepted);
        return true;
    }

    TempDir m_dir;
    // Exists only to give m_apiServer an address that is not null.
    int m_apiServerToken = 0;
    void* m_apiServer = &m_apiServerToken;
    std::string m_error;
    int m_code = 0;
    std::vector<int> m_fds;
};

TEST_F(UnixListenerTest, ListensAndAccepts)
{
    std::string path = m_dir.file("api.sock");
    int listener = listenOn(path);
    ASSERT_GE(listener, 0) << m_error;

    // acceptOne depends on this flag: on a blocking listener accept4 would hang instead of
    // returning EAGAIN.
    int flags = fcntl(listener, F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(fcntl(listener, F_GETFD) & FD_CLOEXEC);
    struct stat info;
    // lstat does not follow links, so the socket must sit at the path itself.
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));

    // connect() completes once the connection is queued on the listener, so one thread can connect
    // first and accept afterwards.
    int client = connectTo(path);
    ASSERT_GE(client, 0) << std::strerror(errno);
    m_fds.push_back(client);
    ASSERT_TRUE(acceptOne(listener));
    ASSERT_EQ(write(client, "x", 1), 1);
    char byte = 0;
    EXPECT_TRUE(qoru::test::runUntil([&] { return read(m_fds.back(), &byte, 1) == 1; }));
    EXPECT_EQ(byte, 'x');
}

TEST_F(UnixListenerTest, ReplacesAStaleSocketFile)
{
    std::string path = m_dir.file("stale.sock");
    leaveStaleSocket(path);
    // Proves the starting point: ECONNREFUSED means the file is there with no listener, while a
    // missing file would give ENOENT.
    ASSERT_LT(connectTo(path), 0);
    ASSERT_EQ(errno, ECONNREFUSED);

    int listener = listenOn(path);
    ASSERT_GE(listener, 0) << m_error;
    int client = connectTo(path);
    ASSERT_GE(client, 0) << std::strerror(errno);
    m_fds.push_back(client);
    EXPECT_TRUE(acceptOne(listener));
}

TEST_F(UnixListenerTest, RefusesWhatItMustNotReplace)
{
    std::string regular = m_dir.file("regular");
    ASSERT_TRUE(g_file_set_contents(regular.c_str(), "keep me", -1, nullptr));
    std::string directory = m_dir.file("directory");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    std::string live = m_dir.file("live.sock");
    int first = listenOn(live);
    ASSERT_GE(first, 0) << m_error;
    // The link's target is a stale socket, which would be replaced if named directly. The refusal
    // therefore shows that the link itself is judged, not what it points to.
    std::string link = m_dir.file("link.sock");
    std::string staleTarget = m_dir.file("target.sock");
    leaveStaleSocket(staleTarget);
    ASSERT_EQ(symlink(staleTarget.c_str(), link.c_str()), 0);

    struct Case {
        const char* description;
        std::string path;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"a regular file", regular, G_IO_ERROR_EXISTS,
         "Cannot bind " + regular + ": the file exists and is not a socket"},
        {"a directory", directory, G_IO_ERROR_EXISTS,
         "Cannot bind " + directory + ": the file exists and is not a socket"},
        {"a socket in use", live, G_IO_ERROR_ADDRESS_IN_USE, "Cannot bind " + live + ": the socket is in use"},
        {"a symbolic link to a stale socket", link, G_IO_ERROR_EXISTS,
         "Cannot bind " + link + ": the file exists and is not a socket"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(listenOn(c.path), -1) << c.description;
        EXPECT_EQ(m_code, c.code) << c.description;
        EXPECT_EQ(m_error, c.message) << c.description;
    }

    std::string contents = qoru::test::readFile(regular);
    EXPECT_EQ(contents, "keep me");
    // The socket in use still serves its own listener.
    int client = connectTo(live);
    ASSERT_GE(client, 0);
    m_fds.push_back(client);
    EXPECT_TRUE(acceptOne(first));
}

TEST_F(UnixListenerTest, TakesModeAndBacklog)
{
    std::string path = m_dir.file("mode.sock");
    int listener = listenOn(path, GUINT_TO_POINTER(0660), GINT_TO_POINTER(1));
    ASSERT_GE(listener, 0) << m_error;
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type bits. The mode must match exactly, whatever the umask: with
    // umask 022, a plain bind() would leave 0755 here.
    EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST_F(UnixListenerTest, RefusesBadArguments)
{
    // The 200 characters alone exceed the 108 bytes of sun_path on Linux, however short the
    // directory is.
    std::string tooLong = m_dir.path() + "/" + std::string(200, 'x');
    struct Case {
        const char* description;
        void* apiServer;
        std::string path;
        int code;
    };
    const Case cases[] = {
        {"no API server", nullptr, m_dir.file("a.sock"), G_IO_ERROR_INVALID_ARGUMENT},
        {"an empty path", m_apiServer, "", G_IO_ERROR_INVALID_ARGUMENT},
        {"a path too long for a socket address", m_apiServer, tooLong, G_IO_ERROR_FILENAME_TOO_LONG},
        {"a missing directory", m_apiServer, m_dir.file("missing/a.sock"), G_IO_ERROR_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Called directly rather than through listenOn, because the server pointer varies by case
        // and the error domain is checked too.
        GError* error = nullptr;
        EXPECT_EQ(api_listener_create_unixsocket(c.apiServer, c.path.c_str(), nullptr, nullptr, &error), -1)
            << c.description;
        ASSERT_NE(error, nullptr) << c.description;
        EXPECT_EQ(error->domain, G_IO_ERROR) << c.description;
        EXPECT_EQ(error->code, c.code) << c.description << ": " << error->message;
        g_error_free(error);
    }
    // The first case had a usable path and lacked only the server, so its refusal must come
    // without a socket file being left.
    EXPECT_FALSE(g_file_test(m_dir.file("a.sock").c_str(), G_FILE_TEST_EXISTS));
}

} // namespace
