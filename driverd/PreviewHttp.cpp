/*
 * Answers HTTP requests with one reader thread and a pool of workers. The reader polls the
 * listening socket, an eventfd and the connections still arriving, and collects each request until
 * its head and body are complete. It then moves the descriptor and the parsed request into ready_,
 * where a worker takes them, runs the handler and writes the answer with blocking sends. mutex_
 * guards ready_ and stopping_, while arriving_ belongs to the reader and needs no lock as long as
 * that thread runs. Bind has to succeed before Start, because the reader polls the socket that
 * Bind leaves in listen_.
 */
#include "PreviewHttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

namespace driverd::http {

namespace {

using SteadyClock = std::chrono::steady_clock;
// A refused connection is read from (and thrown away) this long before it
// is closed, so its answer is not lost to a reset.
constexpr auto kLinger = std::chrono::milliseconds(1000);

// A code without an entry still gets a non-empty phrase, so the status line keeps its three parts.
const char* Reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Loops because send may take only part of the data. On a worker's socket a send that outlasts
// SO_SNDTIMEO fails with EAGAIN, which ends the loop with false like any other error except EINTR.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the process.
bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

// An answer from the reader itself: small, sent without waiting, then closed.
void Refuse(int fd, int status, const char* why) {
    // The length counts the newline added after why: "a broken form" has 13 characters, so 14 is
    // sent.
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                       "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(std::strlen(why) + 1) + "\r\n\r\n" + why + "\n";
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
}

// The address as text without the port, so that all connections from one address count together
// against maxArrivingPerPeer. Peers whose address cannot be read share the name "?".
std::string PeerOf(int fd) {
    sockaddr_storage addr{};
    socklen_t size = sizeof addr;
    char text[INET6_ADDRSTRLEN] = "?";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
        if (addr.ss_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
        else if (addr.ss_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
    }
    return text;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits name=value pairs at '&' and adds them to what params already holds. "a=1&&b" gives a="1"
// and b="": empty pairs are skipped and a name without '=' gets an empty value. After a false
// return the pairs before the broken one are still in params.
bool ParseParams(std::string_view text, std::multimap<std::string, std::string>& params) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('&'), text.size());
        const std::string_view pair = text.substr(0, end);
        // The last pair has no '&' after it, so end + 1 would lie past the end, and remove_prefix
        // must not be given more than the size.
        text.remove_prefix(std::min(end + 1, text.size()));
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        std::string name, value;
        // Decoding comes after the splitting, so an escaped %26 or %3D stays part of the name or
        // value instead of acting as a separator.
        if (!DecodeUrl(pair.substr(0, equals), name)) return false;
        if (equals != std::string_view::npos && !DecodeUrl(pair.substr(equals + 1), value)) return false;
        params.emplace(std::move(name), std::move(value));
    }
    return true;
}

// Returns a view into the caller's buffer, so the result must be copied before that buffer
// changes.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

// Orders header names without regard to case: "Content-Length" and "content-length" are neither
// less than the other, so the multimap treats them as one key.
bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

// A missing header and one with an empty value both give an empty string; has_header tells them
// apart.
std::string Request::get_header_value(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::string Request::get_param_value(const std::string& name) const {
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

bool Sink::write(const char* data, std::size_t size) { return SendAll(fd_, data, size); }

// The zero timeout makes this a look, not a wait. POLLRDHUP also reports a peer that has closed
// just its sending side, so a client that half-closes after its request counts as gone.
bool Sink::PeerGone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool DecodeUrl(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%') {
            // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, while "%4"
            // is refused before text[i + 2] is read.
            if (i + 2 >= text.size()) return false;
            const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
            if (high < 0 || low < 0) return false;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return true;
}

// Reads the request line, then the headers up to the blank line or the end of head. Params and
// headers are added to req, so it should come in empty; after a false return it may be partly
// filled.
bool ParseHead(std::string_view head, Request& req) {
    std::size_t lineEnd = head.find("\r\n");
    if (lineEnd == std::string_view::npos) return false;
    const std::string_view line = head.substr(0, lineEnd);
    const std::size_t sp1 = line.find(' ');
    // Without a first space sp2 becomes npos as well, so the check below covers both cases.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Demands exactly two spaces and a method that is not empty, as in "GET /stats HTTP/1.1".
    if (sp1 == 0 || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
    if (line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) return false;
    req.method = std::string(line.substr(0, sp1));
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (target.empty() || target.front() != '/') return false;
    const std::size_t question = target.find('?');
    // The target is cut at '?' before decoding, so an escaped %3F stays in the path and does not
    // start a query.
    if (!DecodeUrl(target.substr(0, question), req.path)) return false;
    if (question != std::string_view::npos && !ParseParams(target.substr(question + 1), req.params)) return false;
    std::size_t at = lineEnd + 2;
    while (at < head.size()) {
        lineEnd = head.find("\r\n", at);
        // A last line without its CRLF is taken up to the end of head; at then passes head.size()
        // and ends the loop.
        if (lineEnd == std::string_view::npos) lineEnd = head.size();
        const std::string_view header = head.substr(at, lineEnd - at);
        at = lineEnd + 2;
        if (header.empty()) break;
        const std::size_t colon = header.find(':');
        if (colon == 0 || colon == std::string_view::npos) return false;
        const std::string_view name = header.substr(0, colon);
        // Also refuses a continuation line, since one that starts with a blank and holds a colon
        // has that blank in its name.
        if (name.find_first_of(" \t") != std::string_view::npos) return false;
        req.headers.emplace(std::string(name), std::string(Trim(header.substr(colon + 1))));
    }
    return true;
}

// Tries the addresses the host resolves to in order and keeps the first one that can be bound and
// listened on. A name with several addresses is therefore served on one of them.
int Server::Bind(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
        // getaddrinfo reports failure through its own codes, so errno is set here to keep the
        // promise made to the caller.
        errno = EADDRNOTAVAIL;
        return -1;
    }
    int error = EADDRNOTAVAIL;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        // The listening socket must not block, because Accept calls accept4 until nothing is left
        // to take.
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (!fd.IsOpen()) {
            error = errno;
            continue;
        }
        // Lets the port be bound again soon after a restart, while old connections on it are still
        // in TIME_WAIT.
        const int yes = 1;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.Get(), 64) != 0) {
            // Saved at once, as later calls may overwrite errno. When every address fails, the
            // caller sees the error of the last one tried.
            error = errno;
            continue;
        }
        // The socket is asked for its port because with port 0 the system chooses one.
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &size);
        const int boundPort = bound.ss_family == AF_INET6
                                  ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        listen_ = std::move(fd);
        ::freeaddrinfo(found);
        return boundPort;
    }
    ::freeaddrinfo(found);
    errno = error;
    return -1;
}

// The handler and the eventfd must be in place before the threads that use them start. Several
// workers may run the handler at the same moment, so it has to guard its own shared state.
void Server::Start(Handler handler) {
    handler_ = std::move(handler);
    wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    reader_ = std::thread([this] { ReaderMain(); });
    for (std::size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { WorkerMain(); });
}

// The flag is set first, then both kinds of thread are woken and joined. The joinable checks and
// the cleared lists make a second call harmless, as does a call without Start.
void Server::Stop() {
    {
        // Setting the flag under the lock keeps a worker from missing the notification between
        // testing its condition and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    readyCv_.notify_all();
    if (wake_.IsOpen()) {
        const std::uint64_t one = 1;
        (void)!::write(wake_.Get(), &one, sizeof one);
    }
    if (reader_.joinable()) reader_.join();
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
    workers_.clear();
    // Touching arriving_ from this thread is allowed only now that the reader has been joined.
    arriving_.clear();
    ready_.clear();
    listen_.Reset();
}

// Takes waiting connections until accept4 fails, normally because none is left. Runs on the reader
// thread, which owns arriving_.
void Server::Accept() {
    for (;;) {
        UniqueFd fd(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.IsOpen()) {
            // Out of descriptors: the oldest arriving connection gives its
            // own up, or the reader waits a moment instead of spinning.
            if (errno == EMFILE || errno == ENFILE) {
                if (!arriving_.empty())
                    arriving_.pop_front();
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return;
        }
        Arriving conn;
        conn.peer = PeerOf(fd.Get());
        conn.fd = std::move(fd);
        conn.accepted = SteadyClock::now();
        // The oldest arriving connection makes room: a crowd of slow ones
        // cannot keep a newer request out.
        const std::size_t fromPeer = static_cast<std::size_t>(std::count_if(
            arriving_.begin(), arriving_.end(), [&](const Arriving& a) { return !a.closing && a.peer == conn.peer; }));
        // Connections already answered and lingering are left out of the count, but they do take
        // up room in the total checked next. With a limit of 32, a peer's 33rd arriving connection
        // pushes out its oldest.
        if (fromPeer >= limits_.maxArrivingPerPeer) {
            arriving_.erase(std::find_if(arriving_.begin(), arriving_.end(),
                                         [&](const Arriving& a) { return !a.closing && a.peer == conn.peer; }));
        } else if (arriving_.size() >= limits_.maxArriving) {
            arriving_.pop_front();  // closing or not, the oldest
        }
        arriving_.push_back(std::move(conn));
    }
}

// Runs on the reader thread for a readable connection. True keeps it in arriving_, also after a
// refusal, so that the linger can run; false lets the caller erase it, either because the peer is
// gone or because a worker now owns the descriptor.
bool Server::ReadSome(Arriving& conn) {
    char buffer[4096];
    if (conn.closing) {
        // Read and thrown away, so closing does not reset the answer away.
        for (;;) {
            const ssize_t n = ::recv(conn.fd.Get(), buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            // One successful read per call is enough: poll reports what remains, and a peer that
            // keeps sending cannot hold the reader here. Zero means that it has closed.
            return n > 0 ? true : false;
        }
    }
    const auto refuse = [&](int status, const char* why) {
        Refuse(conn.fd.Get(), status, why);
        conn.closing = true;
        conn.data.clear();
        conn.data.shrink_to_fit();
        // Restarts the clock, so kLinger is measured from the answer and not from the accept.
        conn.accepted = SteadyClock::now();
        return true;
    };
    for (;;) {
        // Never more than one byte past what may be kept.
        const std::size_t cap = conn.headEnd == 0 ? limits_.maxHead + 1 : conn.headEnd + conn.bodySize;
        // Never zero, since recv would then return 0 and look like a hang-up: an unfinished head
        // holds at most maxHead bytes, and an unfinished body is short of its end by at least one.
        const std::size_t room = std::min(sizeof buffer, cap - conn.data.size());
        const ssize_t n = ::recv(conn.fd.Get(), buffer, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;  // hung up or failed
        const std::size_t before = conn.data.size();
        conn.data.append(buffer, static_cast<std::size_t>(n));
        if (conn.headEnd == 0) {
            // The blank line may be split between two reads, so the search steps back three bytes.
            // If 100 bytes ended in "\r\n\r", it starts at 97 and finds the mark once the last
            // "\n" comes.
            const std::size_t from = before >= 3 ? before - 3 : 0;
            const std::size_t blank = conn.data.find("\r\n\r\n", from);
            const std::size_t headSize = blank == std::string::npos ? conn.data.size() : blank + 4;
            // Every line so far, the unfinished one too, within its bound.
            std::size_t lineStart = 0;
            while (lineStart < headSize) {
                std::size_t end = conn.data.find("\r\n", lineStart);
                if (end == std::string::npos || end > headSize) end = headSize;
                if (end - lineStart > limits_.maxLine) {
                    return refuse(431, "a request or header line is too long");
                }
                lineStart = end + 2;
            }
            if (headSize > limits_.maxHead) {
                return refuse(431, "the request's headers are too large");
            }
            if (blank == std::string::npos) continue;
            conn.headEnd = headSize;
            // Parsed here for its framing headers alone; the request passed to the worker is
            // parsed again once the body is complete.
            Request probe;
            if (!ParseHead(std::string_view(conn.data).substr(0, conn.headEnd), probe)) {
                return refuse(400, "not an HTTP request");
            }
            if (probe.has_header("Transfer-Encoding")) {
                return refuse(411, "a body needs a Content-Length");
            }
            const std::string length = probe.get_header_value("Content-Length");
            if (!length.empty()) {
                // Digits only, so signs and blanks are refused. Twelve digits at most keep stoull
                // from overflowing and throwing, and keep headEnd + bodySize in range.
                if (length.size() > 12 || length.find_first_not_of("0123456789") != std::string::npos) {
                    return refuse(400, "a bad Content-Length");
                }
                conn.bodySize = std::stoull(length);
                if (conn.bodySize > limits_.maxBody) {
                    return refuse(413, "the request's body is too large");
                }
            }
        }
        if (conn.data.size() >= conn.headEnd + conn.bodySize) {
            Ready ready;
            ParseHead(std::string_view(conn.data).substr(0, conn.headEnd), ready.req);
            // Takes exactly bodySize bytes. The first read may have brought more, and that rest is
            // dropped, as a connection carries a single request.
            ready.req.body = conn.data.substr(conn.headEnd, conn.bodySize);
            // Form fields join the query parameters in the same map, so a name used in both has
            // two entries.
            if (ready.req.method == "POST" &&
                ready.req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0 &&
                !ParseParams(ready.req.body, ready.req.params)) {
                return refuse(400, "a broken form");
            }
            std::unique_lock<std::mutex> lock(mutex_);
            // Tested before the descriptor is moved, because the refusal still has to write to
            // conn.fd.
            if (ready_.size() >= limits_.maxQueued) {
                lock.unlock();
                return refuse(503, "the preview is busy");
            }
            ready.fd = std::move(conn.fd);
            ready_.push_back(std::move(ready));
            lock.unlock();
            readyCv_.notify_one();
            return false;
        }
    }
}

// Each round checks for stop, expires slow connections, waits, reads what is readable and then
// accepts. Apart from a short pause in Accept when descriptors run out, it waits only in poll, so
// one connection cannot hold up the rest.
void Server::ReaderMain() {
    ::pthread_setname_np(::pthread_self(), "driverd-preview");
    std::vector<pollfd> polled;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        const auto now = SteadyClock::now();
        // Too slow: answered and dropped.
        for (auto it = arriving_.begin(); it != arriving_.end();) {
            if (it->closing && now - it->accepted >= kLinger) {
                it = arriving_.erase(it);
            } else if (!it->closing && now - it->accepted >= limits_.arrival) {
                Refuse(it->fd.Get(), 408, "the request took too long to arrive");
                it->closing = true;
                it->data.clear();
                it->data.shrink_to_fit();
                it->accepted = now;
                ++it;
            } else {
                ++it;
            }
        }
        int timeout = -1;
        if (!arriving_.empty()) {
            // The nearest deadline needs a full scan: a refusal restarts a connection's clock
            // without moving it, so the order of arrival is not the order of deadlines.
            auto next = SteadyClock::time_point::max();
            for (const auto& conn : arriving_)
                next = std::min(next, conn.accepted + (conn.closing ? kLinger : limits_.arrival));
            // Rounded up, because 0.3 ms cut down to 0 would make poll return at once, again and
            // again, until the deadline had passed.
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
            timeout = std::max(timeout, 1);
        }
        // The listener is always entry 0 and the eventfd entry 1, so connections start at index 2
        // below.
        polled.assign({{listen_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}});
        for (const auto& conn : arriving_) polled.push_back({conn.fd.Get(), POLLIN, 0});
        const int n = ::poll(polled.data(), polled.size(), timeout);
        if (n < 0 && errno != EINTR) return;
        if (n <= 0) continue;
        // The eventfd is never read back and stays readable. That does not spin, since Stop sets
        // stopping_ before writing to it.
        if (polled[1].revents != 0) continue;  // Stop: seen at the top
        // Connections first, by descriptor: Accept may drop some of them.
        std::vector<int> readable;
        for (std::size_t i = 2; i < polled.size(); ++i)
            if (polled[i].revents != 0) readable.push_back(polled[i].fd);
        for (auto it = arriving_.begin(); it != arriving_.end();) {
            if (std::find(readable.begin(), readable.end(), it->fd.Get()) != readable.end() && !ReadSome(*it))
                it = arriving_.erase(it);
            else
                ++it;
        }
        // Accepting comes last also because a new connection may get the number of a descriptor
        // just closed, and would then match an old entry in readable.
        if (polled[0].revents != 0) Accept();
    }
}

void Server::WorkerMain() {
    ::pthread_setname_np(::pthread_self(), "driverd-http");
    for (;;) {
        Ready ready;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            readyCv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
            // Stop goes before the queue: requests still waiting are not answered.
            if (stopping_) return;
            ready = std::move(ready_.front());
            ready_.pop_front();
        }
        // The worker writes with blocking sends, each bounded in time.
        const int fd = ready.fd.Get();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // Splits milliseconds into seconds and microseconds: 5000 gives 5 and 0, 1500 would give 1
        // and 500000.
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(limits_.sendTimeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((limits_.sendTimeout.count() % 1000) * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        Response res;
        // An exception leaving a thread's function would end the whole process, so it becomes a
        // 500 here.
        try {
            handler_(ready.req, res);
        } catch (...) {
            // Starts afresh so that no header, body or stream from the half-made answer is sent
            // with the error.
            res = Response{};
            res.status = 500;
            res.set_content("internal error\n", "text/plain");
        }
        Answer(ready.fd.Get(), ready.req, res);
    }
}

// Writes the head, then either the stored body or the stream. HEAD gets the same headers as GET
// but no body.
void Server::Answer(int fd, const Request& req, Response& res) const {
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + Reason(res.status) + "\r\n";
    for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
    if (!res.contentType.empty()) head += "Content-Type: " + res.contentType + "\r\n";
    // A stream's length is not known beforehand; its end is marked by closing the connection.
    if (!res.step) head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    const bool withBody = req.method != "HEAD";
    if (res.step) {
        Sink sink(fd);
        // The peer is checked before each step, so a viewer who left is noticed even when a step
        // writes nothing.
        if (SendAll(fd, head.data(), head.size()) && withBody)
            while (!sink.PeerGone() && res.step(sink)) {
            }
        // Runs even when the head could not be sent or the method was HEAD, so a handler can rely
        // on it to undo what it set up for the stream.
        if (res.done) res.done();
    } else if (SendAll(fd, head.data(), head.size()) && withBody) {
        SendAll(fd, res.body.data(), res.body.size());
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace driverd::http
