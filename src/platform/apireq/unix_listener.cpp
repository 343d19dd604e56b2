// The Unix-domain listener of the API server: a stream socket bound to a path and listening.
// A socket file that a process left behind when it died is replaced; a socket that something still
// accepts on, and any file that is not a socket, are left alone and refused.
#include <qoru/apireq.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// As the TCP listener of the WebSocket server: room for a burst of clients reconnecting at once.
constexpr int kDefaultBacklog = 128;

int newSocket()
{
    return socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

void setErrno(GError** error, int code, const char* what, const char* path)
{
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "%s %s: %s", what, path, g_strerror(code));
}

// Whether a process still accepts connections on the socket file at `address`. Only a refused
// connection proves that nothing does; a full backlog (EAGAIN) means the socket is in use.
bool isLiveSocket(const sockaddr_un& address)
{
    int probe = newSocket();
    if (probe < 0)
        return true;
    int result = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int code = errno;
    close(probe);
    return result == 0 || code != ECONNREFUSED;
}

// Binds `fd`; an existing stale socket file is removed once and the bind tried again.
bool bindPath(int fd, const sockaddr_un& address, const char* path, GError** error)
{
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    int code = errno;
    if (code != EADDRINUSE) {
        setErrno(error, code, "Cannot bind", path);
        return false;
    }

    struct stat info;
    if (lstat(path, &info) != 0) {
        setErrno(error, errno, "Cannot inspect", path);
        return false;
    }
    if (!S_ISSOCK(info.st_mode)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "Cannot bind %s: the file exists and is not a socket", path);
        return false;
    }
    if (isLiveSocket(address)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE, "Cannot bind %s: the socket is in use", path);
        return false;
    }
    if (unlink(path) != 0 && errno != ENOENT) {
        setErrno(error, errno, "Cannot remove the stale socket", path);
        return false;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        setErrno(error, errno, "Cannot bind", path);
        return false;
    }
    return true;
}

} // namespace

extern "C" int api_listener_create_unixsocket(void* context, const char* path, void* arg1, void* arg2, GError** error)
{
    g_return_val_if_fail(error == nullptr || *error == nullptr, -1);
    if (!context) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "A Unix socket needs an API server");
        return -1;
    }
    if (!path || !*path) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "A Unix socket needs a path");
        return -1;
    }

    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FILENAME_TOO_LONG, "Cannot bind %s: the path is too long", path);
        return -1;
    }
    std::memcpy(address.sun_path, path, length);

    int fd = newSocket();
    if (fd < 0) {
        setErrno(error, errno, "Cannot create a socket for", path);
        return -1;
    }
    if (!bindPath(fd, address, path, error)) {
        close(fd);
        return -1;
    }
    // Nobody can connect before listen(), so the mode is set before the socket is reachable.
    if (arg1 && chmod(path, mode_t(GPOINTER_TO_UINT(arg1))) != 0) {
        setErrno(error, errno, "Cannot set the mode of", path);
        unlink(path);
        close(fd);
        return -1;
    }
    int backlog = arg2 ? GPOINTER_TO_INT(arg2) : kDefaultBacklog;
    if (listen(fd, backlog) != 0) {
        setErrno(error, errno, "Cannot listen on", path);
        unlink(path);
        close(fd);
        return -1;
    }
    return fd;
}
