/*
 * Runs Xvfb and openbox as child processes, waits until openbox really manages windows, and
 * answers the tests' questions over plain xcb. start() works in a fixed order: server, display
 * number, own connection, resources, window manager, probe window. When a step fails, the
 * constructor calls stop() to undo the ones before it. The functions in x11 do not use the session
 * object: they open a short connection of their own to the display that DISPLAY names, so the
 * program must put display() there first. Without a connection they return an empty value or do
 * nothing.
 */
#include "x11_session.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

extern char** environ;

namespace orvane::test_support {

namespace {

using Clock = std::chrono::steady_clock;
// One budget for the whole start: the waits for the display number, the announcement and the frame
// share a single deadline.
constexpr auto kStartTimeout = std::chrono::seconds(20);

// Starts `argv` with its standard output and error going nowhere and `keepFd`, when not -1,
// open in the child as descriptor 3. The child is ended when this process ends, however it
// ends: a test program that crashes leaves no display behind. Returns the child's id, or -1
// with `error` set and `missing` telling whether the program is not there at all.
pid_t spawn(const std::vector<std::string>& argv, int keepFd, const std::vector<std::string>& env,
            std::string& error, bool& missing)
{
    // The argument and environment arrays are built before the fork because the child must not
    // allocate memory. They point into the caller's strings, which outlive the exec.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The child reports a failed exec through this pipe; a successful one closes it.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    // Taken before the fork so that the child can tell whether its parent died before the death
    // signal was set up; that signal would then never come. The signal follows the thread that
    // forks, so call this from one that outlives the child.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // Copying descriptor 3 onto itself would do nothing and leave its close-on-exec flag set,
        // so here the flag is cleared instead.
        if (keepFd == 3)
            ::fcntl(3, F_SETFD, 0);
        else if (keepFd != -1)
            ::dup2(keepFd, 3);  // the copy is not closed on exec
        ::execvpe(args[0], args.data(), envp.data());
        const int failure = errno;
        (void)!::write(status[1], &failure, sizeof failure);
        ::_exit(127);
    }
    ::close(status[1]);
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(status[0]);
        return -1;
    }
    int failure = 0;
    ssize_t n = 0;
    // Blocks until the exec is decided: a successful one closes the child's end and the read gives
    // 0 bytes, a failed one delivers the whole errno. This process has closed its own writing end
    // above; with that open, the end of the pipe would never be seen.
    do
        n = ::read(status[0], &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    ::close(status[0]);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        // The child is already exiting, so this wait is short and leaves no zombie.
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
        // With no Xvfb on the PATH, for example, the exec fails with ENOENT and `missing` becomes
        // true; a file that is there but may not be run gives another errno and false.
        missing = failure == ENOENT;
        error = "cannot start " + argv[0] + ": " + std::strerror(failure);
        return -1;
    }
    return pid;
}

// This process's environment with DISPLAY set to `display` (or left out when empty).
std::vector<std::string> environmentWith(const std::string& display)
{
    std::vector<std::string> env;
    // The comparison includes the equals sign, so a variable whose name merely begins with DISPLAY
    // is kept. WAYLAND_DISPLAY is dropped in either case, which leaves the child no way to the
    // user's own session.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0)
            env.emplace_back(*e);
    if (!display.empty())
        env.push_back("DISPLAY=" + display);
    return env;
}

// Does not block. A true answer has also reaped the child, so the caller must set its id to -1:
// the system may give the number to another process, which end() would then signal.
bool exited(pid_t pid)
{
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid;
}

// Waits until the child is really gone, then sets the id to -1, which makes a second call do
// nothing.
void end(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    // The 0 asks the server to create the atom if it does not exist yet. start() needs that, as it
    // asks for a name before openbox may have used it.
    const auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The 32-bit values of property `name` of `window`.
std::vector<std::uint32_t> cardinals(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name)
{
    // Reads at most 4096 values, as the length is counted in 32-bit units.
    const auto cookie = xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(c, cookie, nullptr), &std::free);
    // A window that is gone gives no reply and a property that is not set has format 0, so both
    // come back as an empty list.
    if (!reply || reply->format != 32)
        return {};
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes, so 12 bytes make 3 values. They are copied before the reply is
    // freed.
    return {values, values + xcb_get_property_value_length(reply.get()) / 4};
}

xcb_screen_t* firstScreen(xcb_connection_t* c)
{
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data;
}

// A connection to the display DISPLAY names, closed when it goes.
struct Connection {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ~Connection() { xcb_disconnect(c); }
    // Check this before root(): a failed connection has no setup data to take a screen from.
    bool ok() const { return xcb_connection_has_error(c) == 0; }
    xcb_window_t root() const { return firstScreen(c)->root; }
};

}  // namespace

X11Unavailable& x11Unavailable()
{
    // One object for the whole program: main() fills it in and the tests read the same one.
    static X11Unavailable unavailable;
    return unavailable;
}

X11Session::X11Session(int dpi)
{
    if (!start(dpi)) {
        stop();
        // A late step can fail after the display name is set, and callers tell failure by its
        // being empty. failure_ stays for them to read.
        display_.clear();
    }
}

X11Session::~X11Session()
{
    stop();
}

bool X11Session::start(int dpi)
{
    // Xvfb picks a free display itself and writes its number to descriptor 3.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        failure_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // Depth 24 is what grab() expects of the screen.
    server_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                    pipeFds[1], environmentWith({}), failure_, missingProgram_);
    ::close(pipeFds[1]);
    std::string number;
    const auto deadline = Clock::now() + kStartTimeout;
    // The number may arrive in pieces, so reading goes on to the newline. The poll wakes every 100
    // ms to look at the deadline; a read of 0 bytes means the server has closed its end, and
    // waiting longer is useless.
    while (server_ > 0 && number.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd in{pipeFds[0], POLLIN, 0};
        if (::poll(&in, 1, 100) <= 0)
            continue;
        char buffer[32];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    if (server_ <= 0)
        return false;
    if (number.find('\n') == std::string::npos) {
        failure_ = "Xvfb did not say which display it opened";
        return false;
    }
    // What was read as "99\n" becomes "99", and the display ":99".
    number.resize(number.find('\n'));
    display_ = std::string(1, ':').append(number);

    // Kept open until stop(): an X server can reset when its last client leaves, and the resources
    // set below would be lost.
    connection_ = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) != 0) {
        failure_ = "cannot connect to Xvfb on " + display_;
        return false;
    }
    const xcb_window_t root = firstScreen(connection_)->root;
    if (dpi != 0) {
        // A dpi of 144 gives the line "Xft.dpi:\t144\n". It has to be in place before the window
        // manager and Qt connect, hence the flush before openbox is started.
        const std::string resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root, XCB_ATOM_RESOURCE_MANAGER,
                            XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(resources.size()),
                            resources.data());
        xcb_flush(connection_);
    }

    manager_ = spawn({"openbox", "--sm-disable"}, -1, environmentWith(display_), failure_,
                     missingProgram_);
    if (manager_ <= 0)
        return false;
    const xcb_atom_t check = atom(connection_, "_NET_SUPPORTING_WM_CHECK");
    // Empty until openbox sets the property on the root window.
    while (cardinals(connection_, root, check).empty()) {
        if (exited(manager_)) {
            // exited() has reaped it, so stop() must not signal this id.
            manager_ = -1;
            failure_ = "openbox ended as it started";
            return false;
        }
        if (Clock::now() > deadline) {
            failure_ = "openbox did not announce itself";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Announced is not yet managing: a window mapped now could be missed. Ready once it has
    // put a frame around a window of our own, mapped again every so often until it does.
    const xcb_window_t probe = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    for (int tries = 0;; ++tries) {
        // Every 25 rounds of 20 ms, about twice a second. Unmapping comes first because mapping a
        // window that is already mapped does nothing, and openbox would get no new request to
        // notice.
        if (tries % 25 == 0) {
            xcb_unmap_window(connection_, probe);
            xcb_map_window(connection_, probe);
            xcb_flush(connection_);
        }
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, probe), nullptr),
            &std::free);
        // The probe was created as a child of the root window; another parent means openbox has
        // put it into a frame.
        if (tree && tree->parent != root)
            break;
        if (exited(manager_)) {
            manager_ = -1;
            failure_ = "openbox ended as it started";
            return false;
        }
        if (Clock::now() > deadline) {
            failure_ = "openbox did not frame a window";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Takes the probe away before the tests run. The flush is needed because start() sends nothing
    // more that would push the request out.
    xcb_destroy_window(connection_, probe);
    xcb_flush(connection_);
    return true;
}

void X11Session::stop()
{
    // The manager goes first, while its server still runs. Parts that were never started are
    // skipped, so this also serves a start that failed halfway.
    end(manager_);
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
    }
    end(server_);
}

namespace x11 {

std::optional<QRect> frameOf(std::uintptr_t window)
{
    Connection x;
    if (!x.ok())
        return std::nullopt;
    auto w = static_cast<xcb_window_t>(window);
    // Climbs from parent to parent, since a manager may nest several windows between its frame and
    // the client. `w` ends as the child of the root.
    for (;;) {
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(x.c, xcb_query_tree(x.c, w), nullptr), &std::free);
        if (!tree)
            return std::nullopt;
        if (tree->parent == tree->root)
            break;
        w = tree->parent;
    }
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(x.c, xcb_get_window_attributes(x.c, w), nullptr),
        &std::free);
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        return std::nullopt;
    // The frame's parent is the root, so its position is already in screen coordinates. The size
    // leaves out the border: 300 wide with a border of 1 covers 302 pixels.
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> g(
        xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, w), nullptr), &std::free);
    if (!g)
        return std::nullopt;
    // The border drawn by the X server itself belongs to the frame too.
    return QRect(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
}

std::uintptr_t transientFor(std::uintptr_t window)
{
    Connection x;
    if (!x.ok())
        return 0;
    const auto values =
        cardinals(x.c, static_cast<xcb_window_t>(window), XCB_ATOM_WM_TRANSIENT_FOR);
    return values.empty() ? 0 : values.front();
}

std::vector<std::uintptr_t> stackingOrder()
{
    Connection x;
    if (!x.ok())
        return {};
    const auto values = cardinals(x.c, x.root(), atom(x.c, "_NET_CLIENT_LIST_STACKING"));
    return {values.begin(), values.end()};
}

void activate(std::uintptr_t window)
{
    Connection x;
    if (!x.ok())
        return;
    // Sent to the root window, where the window manager listens; the `window` field names the one
    // to activate. This returns before the manager has acted, so a test has to wait for
    // activeWindow() to change.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window);
    message.type = atom(x.c, "_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2;  // from a pager: the user's own choice
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(x.c, 0, x.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    // Closing the connection does not send what is still buffered, so the event has to go out
    // before `x` is destroyed.
    xcb_flush(x.c);
}

std::uintptr_t activeWindow()
{
    Connection x;
    if (!x.ok())
        return 0;
    const auto values = cardinals(x.c, x.root(), atom(x.c, "_NET_ACTIVE_WINDOW"));
    return values.empty() ? 0 : values.front();
}

QRect screenRect()
{
    Connection x;
    if (!x.ok())
        return {};
    const xcb_screen_t* screen = firstScreen(x.c);
    return QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels);
}

QImage grab(const QRect& area)
{
    Connection x;
    if (!x.ok() || area.isEmpty())
        return {};
    // The area must lie within the screen: otherwise the server answers with an error and the
    // result is a null image.
    const auto cookie =
        xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), static_cast<std::int16_t>(area.x()),
                      static_cast<std::int16_t>(area.y()), static_cast<std::uint16_t>(area.width()),
                      static_cast<std::uint16_t>(area.height()), ~0u);
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
        xcb_get_image_reply(x.c, cookie, nullptr), &std::free);
    // A 24-bit screen sends 32 bits a pixel, blue in the lowest byte: QImage's RGB32 words.
    if (!reply || reply->depth != 24 ||
        static_cast<qsizetype>(xcb_get_image_data_length(reply.get())) !=
            qsizetype(area.width()) * area.height() * 4)
        return {};
    QImage image(area.size(), QImage::Format_RGB32);
    const std::uint8_t* data = xcb_get_image_data(reply.get());
    // Copied row by row to where QImage keeps each line; the server's rows follow each other
    // without gaps, as the length check has established.
    for (int y = 0; y < area.height(); ++y)
        std::memcpy(image.scanLine(y), data + std::size_t(y) * std::size_t(area.width()) * 4,
                    std::size_t(area.width()) * 4);
    return image;
}

std::optional<QPoint> originOf(std::uintptr_t window)
{
    Connection x;
    if (!x.ok())
        return std::nullopt;
    // The server translates the window's point (0, 0) to the root, however deeply it is nested.
    // Unlike frameOf(), this leaves out the manager's title bar and borders.
    std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> reply(
        xcb_translate_coordinates_reply(
            x.c, xcb_translate_coordinates(x.c, static_cast<xcb_window_t>(window), x.root(), 0, 0),
            nullptr),
        &std::free);
    if (!reply)
        return std::nullopt;
    return QPoint(reply->dst_x, reply->dst_y);
}

}  // namespace x11

}  // namespace orvane::test_support
