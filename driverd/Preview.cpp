/*
 * Serves a small web page over HTTP that shows the driver's raw and processed frames as live
 * pictures, with statistics, settings and a snapshot. Frame callbacks copy the newest frame of
 * each stream into a shared slot; one worker thread turns the slot into a JPEG, and each viewer's
 * HTTP thread waits for that JPEG's sequence number to change. mutex_ guards the slots, viewer
 * counts and stopping_, while tickets and settings writes have locks of their own. Requests are
 * checked for host name, origin and a secret before routing. Start makes the token, binds, then
 * starts the threads; Stop wakes the waiters before it shuts the server down and joins the worker.
 */
#include "Preview.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>

#include "FramePicture.h"
#include "PreviewHttp.h"
#include "PreviewPage.h"
#include "SettingsControl.h"
#include "UniqueFd.h"
#include "linux_text.h"

namespace driverd {

namespace {

// Sender code of the page's settings-changed messages: neither the plug-in's
// nor the host's, so the router never hands us their traffic.
constexpr std::int32_t kPreviewModuleCode = 0xCF0100;
// Quality of the pictures made for the page from YUY2 frames.
constexpr int kPreviewJpegQuality = 80;
// Unpaced driver: pictures are still renewed no more often than this.
constexpr unsigned kMaxPreviewFps = 30;
// Every stream viewer holds one server thread for as long as it watches.
constexpr int kMaxViewersPerStream = 6;
// With 6 viewers on each of the 2 streams, 12 threads can be held for long; the other 4 of the 16
// keep serving the page, statistics, settings and tickets. Raising the viewer limit raises this
// with it.
constexpr std::size_t kServerThreads = 2 * kMaxViewersPerStream + 4;
// A viewer waiting for a picture looks at its connection this often.
constexpr auto kViewerWakeInterval = std::chrono::milliseconds(500);
constexpr std::size_t kMaxRequestBody = 64 * 1024;
// Used both in the stream's Content-Type and, with two dashes in front, at the start of each part;
// the two must agree or the browser cannot split the pictures.
constexpr const char* kBoundary = "smartcamframe";
// Random bytes, written as two hex digits each: tokens and tickets are 64 characters long.
constexpr std::size_t kTokenBytes = 32;
// The page's address carries the token once as this query parameter.
constexpr const char* kTokenParam = "token";
// A stream's address carries a ticket instead: an <img> cannot send the
// token in a header, and the token never goes into an address the page makes.
constexpr const char* kTicketParam = "ticket";
// Has to cover only the time between the page asking for a ticket and the browser opening the
// stream; a stream already open is not cut off when its ticket expires.
constexpr auto kTicketLife = std::chrono::seconds(10);
constexpr std::size_t kMaxTickets = 32;

// Shortest time between two pictures of one stream. A source of 15 fps gives about 66.7 ms; 0
// (unpaced) and anything above 30 give about 33.3 ms. Replacing 0 first also avoids a division by
// zero.
Clock::duration FrameInterval(unsigned sourceFps) {
    const unsigned fps = sourceFps == 0 ? kMaxPreviewFps : std::min(sourceFps, kMaxPreviewFps);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
}

nlohmann::json FrameJson(const FrameProps& props) {
    return {{"type", props.type}, {"width", props.width}, {"height", props.height}, {"bytes", props.dataUsed}};
}

void BadRequest(http::Response& res, const std::string& reason) {
    res.status = 400;
    res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

// Folds only A to Z, so the result does not depend on the locale; "LocalHost" equals "localhost".
bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Four dotted decimals of 0..255.
bool IsIpv4Literal(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    for (;;) {
        int value = 0;
        std::size_t digits = 0;
        for (; i < text.size() && IsDigit(text[i]); ++i) {
            // Stopping at the fourth digit keeps value at 999 or less, so a long run of digits
            // cannot overflow it.
            if (++digits > 3) return false;
            value = value * 10 + (text[i] - '0');
        }
        if (digits == 0 || value > 255) return false;
        ++parts;
        // The text may end only right after a number, and only the fourth one: "1.2.3" ends with
        // parts at 3 and fails, and "1.2.3." fails above because no digit follows the last dot.
        if (i == text.size()) return parts == 4;
        // A dot after the fourth number is refused here, as in "1.2.3.4.5".
        if (text[i] != '.' || parts == 4) return false;
        ++i;
    }
}

// "[...]" of hex digits, colons and dots (an embedded IPv4 address).
bool IsIpv6Literal(std::string_view text) {
    // The shortest text accepted is "[::]". This checks only the brackets and the characters used,
    // not whether the groups form a valid address.
    if (text.size() < 4 || text.front() != '[' || text.back() != ']') return false;
    const std::string_view inner = text.substr(1, text.size() - 2);
    if (inner.find(':') == std::string_view::npos) return false;
    return std::all_of(inner.begin(), inner.end(), [](char c) {
        return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
}

void Refuse(http::Response& res, const char* why) {
    res.status = 403;
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(why) + "\n", "text/plain; charset=utf-8");
}

// Fills the whole buffer or returns false. Both loops go on after a short read and retry when a
// signal interrupts the call; any other failure ends the loop.
bool ReadRandom(std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::getrandom(data + done, size - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (done == size) return true;
    // A kernel without the system call still has the device.
    const UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd.IsOpen()) return false;
    // The device fills the buffer from its start again, whatever the system call had already
    // delivered.
    done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd.Get(), data + done, size - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (!(n < 0 && errno == EINTR))
            break;
    }
    return done == size;
}

// The console user's settings key; false (answered 503) when there is none.
bool SettingsKey(http::Response& res, std::wstring& key) {
    std::string error;
    if (settingsctl::ResolveSettingsKey(std::nullopt, key, error)) return true;
    res.status = 503;
    res.set_content(error + "\n", "text/plain; charset=utf-8");
    return false;
}

// Builds an object with one member for each entry of kSettings, null where no value was read.
// Numbers are found by the entry's index in kSettings, so values.numbers must keep the same order;
// the path has a field of its own.
nlohmann::json SettingsJson(const settingsctl::Values& values) {
    nlohmann::json json = nlohmann::json::object();
    for (std::size_t i = 0; i < settingsctl::kSettings.size(); ++i) {
        const auto& setting = settingsctl::kSettings[i];
        if (setting.kind == settingsctl::Kind::Path)
            json[setting.name] = values.path ? nlohmann::json(*values.path) : nlohmann::json();
        else
            json[setting.name] = values.numbers[i] ? nlohmann::json(*values.numbers[i]) : nlohmann::json();
    }
    return json;
}

}  // namespace

// Accepts a Host header only if its port is ours and its name is the bound host, localhost or a
// literal address. Other names are refused because a foreign site's name can be made to resolve to
// this machine, which would let that site's page count as same-origin; a literal address cannot be
// redirected that way.
bool IsOwnHost(std::string_view host, std::string_view boundHost, int port) {
    std::string_view name = host;
    std::string_view portText;
    // Finds where the name ends. A bracketed address holds colons itself, so its end is the
    // closing bracket: "[::1]:8080" gives 5. Without a closing bracket, npos + 1 wraps to 0, and
    // the colon test below then refuses the text because its first character is a bracket.
    const std::size_t nameEnd = host.empty() || host.front() != '[' ? host.rfind(':') : host.find(']') + 1;
    if (nameEnd != std::string_view::npos && nameEnd < host.size()) {
        if (host[nameEnd] != ':') return false;
        name = host.substr(0, nameEnd);
        portText = host.substr(nameEnd + 1);
        if (portText != std::to_string(port)) return false;
    } else if (port != 80) {
        return false;  // a browser leaves out only the scheme's own port
    }
    if (name.empty()) return false;
    return EqualNoCase(name, boundHost) || EqualNoCase(name, "localhost") || IsIpv4Literal(name) ||
           IsIpv6Literal(name);
}

// True if one Authorization value carries the secret. The scheme's name is matched in any letter
// case and blanks around the value are dropped, but the secret itself must match exactly.
bool BearerHolds(std::string_view authorization, std::string_view secret) {
    constexpr std::string_view kScheme = "Bearer ";
    if (authorization.size() < kScheme.size() ||
        !EqualNoCase(authorization.substr(0, kScheme.size()), kScheme))
        return false;
    std::string_view value = authorization.substr(kScheme.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return SameSecret(value, secret);
}

// Compares without stopping at the first difference, so the time taken does not show how many
// leading characters were right; volatile keeps the loop from being cut short. Only the length is
// told early. Two empty strings do not match, so a token not yet made admits nobody.
bool SameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference = static_cast<unsigned char>(difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return difference == 0;
}

// Makes the run's token and also each stream ticket. On failure the string is left as it was and
// reason is set. Each byte gives its high half first, so 0xA7 becomes "a7".
bool MakeToken(std::string& token, std::string& reason) {
    std::uint8_t bytes[kTokenBytes];
    if (!ReadRandom(bytes, sizeof bytes)) {
        reason = std::string("--preview: cannot read the system's random source (") + std::strerror(errno) + ")";
        return false;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    token.clear();
    for (const std::uint8_t b : bytes) {
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 0x0F]);
    }
    std::fill(std::begin(bytes), std::end(bytes), std::uint8_t{0});
    return true;
}

// Makes at most two tries at creating the file, readable and writable by its owner only. If the
// first finds an old regular file of this user, it removes that file and tries again; if something
// is there once more on the second try, it gives up instead of looping.
bool WriteTokenFile(const std::string& path, const std::string& token, std::string& reason) {
    const std::string what = "--preview-token " + path + ": ";
    // Created afresh, never through a link: a file someone else put there
    // first is not written through.
    for (int attempt = 0;; ++attempt) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.IsOpen()) {
            const std::string text = token + "\n";
            std::size_t done = 0;
            int error = 0;
            while (done < text.size() && error == 0) {
                const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
                if (n > 0)
                    done += static_cast<std::size_t>(n);
                else if (n == 0)
                    error = EIO;
                else if (errno != EINTR)
                    error = errno;
            }
            // Closing can report a write error that came late, so it counts as a failure too, but
            // an earlier error is kept as the reason. Either way the partial file is removed, and
            // a reader does not take a cut-off token for a whole one.
            if (fd.Close() != 0 && error == 0) error = errno;
            if (error == 0) return true;
            ::unlink(path.c_str());
            reason = what + "cannot write (" + std::strerror(error) + ")";
            return false;
        }
        if (errno != EEXIST || attempt > 0) {
            reason = what + "cannot create (" + std::strerror(errno) + ")";
            return false;
        }
        // lstat looks at the entry itself, not at what a link points to, so a symbolic link is
        // left alone here.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            reason = what + "exists and is not a regular file of this user; left alone";
            return false;
        }
        // An earlier run's file of ours: replaced, not written into.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            reason = what + "cannot replace (" + std::strerror(errno) + ")";
            return false;
        }
    }
}

Preview::Preview(std::string host, int port, unsigned sourceFps, const Stats& stats, std::string tokenPath)
    : host_(std::move(host)),
      port_(port),
      minInterval_(FrameInterval(sourceFps)),
      stats_(stats),
      tokenPath_(std::move(tokenPath)) {}

Preview::~Preview() { Stop(); }

// Complete only after Start has succeeded: until then the token is not made, and a port given as 0
// is not yet replaced by the real one.
std::string Preview::Address() const {
    return "http://" + host_ + ":" + std::to_string(port_) + "/?" + kTokenParam + "=" + token_;
}

// Checks in order the host name, the origin and the credential; the first failure answers 403. A
// request needs just one of three credentials: the token as a query parameter, the token as a
// bearer header, or a ticket, which counts on the two stream paths only.
bool Preview::Admit(const http::Request& req, http::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (!IsOwnHost(host, host_, port_)) {
        Refuse(res, "the preview answers only under this machine's own names");
        return false;
    }
    // A browser names the page behind every request that changes something
    // and behind every script's read from another site; only our own page
    // passes. A client that names none is no page in a browser; like every
    // other, it still needs the token.
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
        Refuse(res, "the preview takes requests only from its own page");
        return false;
    }
    // Nothing a browser sends by itself opens the page (a cookie would go
    // to every port of this host): the token comes in the printed address
    // or from the page's script, which holds it in memory only.
    const bool byQuery = req.has_param(kTokenParam) && SameSecret(req.get_param_value(kTokenParam), token_);
    bool byHeader = false;
    const auto authorizations = req.headers.equal_range("Authorization");
    for (auto it = authorizations.first; it != authorizations.second; ++it)
        byHeader = BearerHolds(it->second, token_) || byHeader;
    const std::optional<StreamId> stream = req.path == "/raw.mjpg"         ? std::optional(kRaw)
                                           : req.path == "/processed.mjpg" ? std::optional(kProcessed)
                                                                           : std::nullopt;
    // Testing the path first means that a ticket sent to another route is not spent. On a stream
    // path a matching ticket is spent even if the token came along too.
    const bool byTicket = stream && req.has_param(kTicketParam) && TakeTicket(*stream, req.get_param_value(kTicketParam));
    if (!byQuery && !byHeader && !byTicket) {
        Refuse(res, "the preview needs this run's token: open the address smartcam-driverd printed");
        return false;
    }
    return true;
}

// Returns an empty string if no random bytes can be had. Expired tickets are cleared here, so the
// list needs no timer.
std::string Preview::MakeTicket(StreamId id) {
    std::string ticket, reason;
    if (!MakeToken(ticket, reason)) return {};
    std::lock_guard<std::mutex> lock(ticketMutex_);
    const Clock::time_point now = Clock::now();
    std::erase_if(tickets_, [&](const Ticket& t) { return t.expires <= now; });
    // Tickets are appended in order and all live equally long, so the first entry is the one that
    // expires soonest. At 32 live tickets a new one pushes it out, and the list stays bounded even
    // if tickets are requested and never used.
    if (tickets_.size() >= kMaxTickets) tickets_.erase(tickets_.begin());  // the oldest
    tickets_.push_back({ticket, id, now + kTicketLife});
    return ticket;
}

// A ticket opens only the stream it was made for, and only once: a browser that reconnects needs a
// new one. Expired entries are passed over here and removed by MakeTicket.
bool Preview::TakeTicket(StreamId id, const std::string& ticket) {
    std::lock_guard<std::mutex> lock(ticketMutex_);
    const Clock::time_point now = Clock::now();
    bool found = false;
    // Every live ticket is compared, so none is told apart by timing; a
    // match is spent.
    for (auto it = tickets_.begin(); it != tickets_.end();) {
        if (it->expires > now && it->stream == id && SameSecret(it->value, ticket) && !found) {
            found = true;
            it = tickets_.erase(it);
        } else {
            ++it;
        }
    }
    return found;
}

// Admit has already run and accepts no ticket on this path, so a ticket is handed out only to a
// client that holds the token itself.
void Preview::ServeTicket(const http::Request& req, http::Response& res) {
    const std::string which = req.get_param_value("stream");
    if (which != "raw" && which != "processed") return BadRequest(res, "stream: raw or processed");
    const std::string ticket = MakeTicket(which == "raw" ? kRaw : kProcessed);
    if (ticket.empty()) {
        res.status = 503;
        res.set_content("no ticket now\n", "text/plain");
        return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(nlohmann::json{{"ticket", ticket}}.dump(), "application/json");
}

// The order matters: binding comes before the token file, so a port that cannot be used leaves no
// file behind, and both come before the threads, so the failure paths have none to stop.
bool Preview::Start(std::string& reason) {
    if (!MakeToken(token_, reason)) return false;
    http::Limits limits;
    limits.workers = kServerThreads;
    limits.maxBody = kMaxRequestBody;
    server_ = std::make_unique<http::Server>(limits);
    // Cleared so that an old error is not reported if Bind fails without setting one; the message
    // then gives no cause.
    errno = 0;
    const int bound = server_->Bind(host_, port_);
    if (bound <= 0) {
        const int error = errno;
        reason = "--preview " + host_ + ":" + std::to_string(port_) + ": cannot listen" +
                 (error == EADDRINUSE ? std::string(" (the port is in use)")
                  : error != 0        ? " (" + std::string(std::strerror(error)) + ")"
                                      : std::string());
        server_.reset();
        return false;
    }
    // Bind returns the port really in use. IsOwnHost and Address need this one, above all when
    // port 0 asked for any free port.
    port_ = bound;
    if (!tokenPath_.empty()) {
        if (!WriteTokenFile(tokenPath_, token_, reason)) {
            server_.reset();
            return false;
        }
        tokenWritten_ = true;
    }
    workerThread_ = std::thread([this] { WorkerMain(); });
    server_->Start([this](const http::Request& req, http::Response& res) { Route(req, res); });
    // Set last and with release order, so a thread that reads true with acquire order also sees
    // the final port and token.
    started_.store(true, std::memory_order_release);
    return true;
}

void Preview::Route(const http::Request& req, http::Response& res) {
    // Every request, whatever its route (an unknown one too), passes here first.
    if (!Admit(req, res)) return;
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (get && req.path == "/") {
        res.set_header("Cache-Control", "no-store");
        // The page's own address holds the token; this keeps the browser from passing that address
        // on in a Referer header.
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("X-Frame-Options", "DENY");
        res.set_content(kPreviewPage, "text/html; charset=utf-8");
    } else if (get && req.path == "/raw.mjpg") {
        ServeStream(kRaw, res);
    } else if (get && req.path == "/processed.mjpg") {
        ServeStream(kProcessed, res);
    } else if (get && req.path == "/stats") {
        ServeStats(res);
    } else if (get && req.path == "/settings") {
        ServeSettings(res);
    } else if (req.method == "POST" && req.path == "/settings") {
        UpdateSettings(req, res);
    } else if (req.method == "POST" && req.path == "/ticket") {
        ServeTicket(req, res);
    } else if (get && req.path == "/snapshot.png") {
        ServeSnapshot(res);
    } else {
        res.status = 404;
        res.set_content("no such page\n", "text/plain");
    }
}

// Can be called again, as the destructor does: each step checks whether there is anything left to
// end. stopping_ is not cleared here or in Start, so an object serves one run only.
void Preview::Stop() {
    {
        // Changing the flag under the lock closes the gap between a waiter's check of it and its
        // going to sleep; without the lock the notification could fall into that gap and be
        // missed.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    workCv_.notify_all();
    frameCv_.notify_all();
    // By now the viewers have been woken and their providers return false, so streams do not keep
    // server threads waiting for pictures.
    if (server_) server_->Stop();
    if (workerThread_.joinable()) workerThread_.join();
    server_.reset();
    // The token means nothing once the page is gone.
    if (tokenWritten_) ::unlink(tokenPath_.c_str());
    tokenWritten_ = false;
}

void Preview::OnRawFrame(const FrameProps& props, std::span<const std::uint8_t> data) { Copy(kRaw, props, data); }

void Preview::OnProcessedFrame(const FrameProps& header, std::span<const std::uint8_t> data) {
    Copy(kProcessed, header, data);
}

// Runs on the caller's thread and does no more than copy. A newer frame overwrites one the worker
// has not taken, so a slow encoder drops pictures instead of holding up the driver. Frames are
// copied without viewers too, because the snapshot and the statistics use them.
void Preview::Copy(StreamId id, const FrameProps& props, std::span<const std::uint8_t> data) {
    // The header's length, bounded by what actually came.
    const std::size_t used = std::min<std::size_t>(props.dataUsed, data.size());
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Stream& stream = streams_[id];
        stream.props = props;
        stream.props.dataUsed = static_cast<std::uint32_t>(used);
        stream.pending.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(used));
        ++stream.pendingSeq;
        wake = stream.viewers > 0;
    }
    if (wake) workCv_.notify_one();
}

// Loops until stopping_: waits for a stream that is ready and due, copies its frame under the
// lock, makes the JPEG without the lock, then publishes it under the lock.
void Preview::WorkerMain() noexcept {
    ::pthread_setname_np(::pthread_self(), "driverd-encode");
    std::vector<std::uint8_t> encoded;
    cv::Mat picture;
    std::string reason;
    for (;;) {
        int pick = -1;
        FrameProps props{};
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stopping_) {
                const Clock::time_point now = Clock::now();
                // max() stands for no ready stream; the worker then sleeps until it is notified.
                // Otherwise it sleeps until the earliest moment a ready stream is due.
                Clock::time_point wake = Clock::time_point::max();
                // Stream 0 is looked at first and wins when both are due. Its nextAllowed then
                // moves on, which lets stream 1 go first until that time has come.
                for (int id = 0; id < 2 && pick < 0; ++id) {
                    if (!Ready(streams_[id])) continue;
                    if (now >= streams_[id].nextAllowed)
                        pick = id;
                    else
                        wake = std::min(wake, streams_[id].nextAllowed);
                }
                if (pick >= 0) break;
                if (wake == Clock::time_point::max())
                    workCv_.wait(lock);
                else
                    workCv_.wait_until(lock, wake);
            }
            if (stopping_) return;
            Stream& stream = streams_[pick];
            props = stream.props;
            // Copied so that the slow decoding below needs no lock, while Copy may already be
            // overwriting pending.
            work_[pick].assign(stream.pending.begin(), stream.pending.end());
            stream.takenSeq = stream.pendingSeq;
            // Counted from taking the frame, not from finishing it, so encoding time is not added
            // to the interval.
            stream.nextAllowed = Clock::now() + minInterval_;
        }
        const std::span<const std::uint8_t> frame(work_[pick]);
        bool ok = false;
        // The function is noexcept, so an exception leaving this block would end the whole
        // process.
        try {
            if (props.type == FRAME_TYPE_MJPG && LooksLikeJpeg(frame)) {
                // Already a picture the browser reads: no work at all.
                encoded.assign(frame.begin(), frame.end());
                ok = true;
            } else {
                // YUY2 frames come here, and so do MJPG frames whose data does not look like a
                // JPEG; they are decoded and encoded anew.
                ok = DecodeFrame(props, frame, picture, reason) && EncodeJpeg(picture, kPreviewJpegQuality, encoded);
            }
        } catch (...) {
            ok = false;  // out of memory: this picture is skipped
        }
        // The last good JPEG and its number stay as they are, so viewers simply keep waiting.
        if (!ok) continue;  // a frame that cannot be shown is skipped
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Swapping keeps the lock short and hands the old picture's buffer back to the worker
            // for reuse.
            streams_[pick].jpeg.swap(encoded);
            ++streams_[pick].jpegSeq;
        }
        // Viewers of both streams wait on this one condition, so all are woken and each compares
        // its own stream's number.
        frameCv_.notify_all();
    }
}

// Takes a viewer slot, then sets up a provider that sends one JPEG part per call and a release
// function that gives the slot back. The sixth viewer of a stream is let in; the seventh gets 503.
void Preview::ServeStream(StreamId id, http::Response& res) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || streams_[id].viewers >= kMaxViewersPerStream) {
            res.status = 503;
            res.set_content("too many viewers of this stream\n", "text/plain");
            return;
        }
        ++streams_[id].viewers;
    }
    // The new viewer may make a frame ready that arrived while nobody watched; Copy did not wake
    // the worker for it.
    workCv_.notify_one();
    res.set_header("Cache-Control", "no-store");
    // Each viewer's own position in the stream; shared by the provider calls.
    auto seen = std::make_shared<std::uint64_t>(0);
    // Kept between calls so that its memory is reused from picture to picture.
    auto part = std::make_shared<std::string>();
    res.set_stream(
        std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
        [this, id, seen, part](http::Sink& sink) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                Stream& stream = streams_[id];
                // Waits at most 500 ms, so that a viewer who has left is noticed even when no
                // frames come. A viewer that last sent picture 7 and finds 12 goes straight to 12;
                // the ones between are not sent.
                frameCv_.wait_for(lock, kViewerWakeInterval,
                                  [&] { return stopping_ || stream.jpegSeq != *seen; });
                if (stopping_) return false;
                if (stream.jpegSeq == *seen) return true;  // nothing new yet; the server checks the connection
                *seen = stream.jpegSeq;
                // The whole part is built under the lock, because the worker may swap the JPEG at
                // any time, but it is written after the lock is released, so a slow connection
                // does not hold up frames.
                part->assign("--");
                part->append(kBoundary);
                part->append("\r\nContent-Type: image/jpeg\r\nContent-Length: ");
                part->append(std::to_string(stream.jpeg.size()));
                part->append("\r\n\r\n");
                part->append(reinterpret_cast<const char*>(stream.jpeg.data()), stream.jpeg.size());
                part->append("\r\n");
            }
            return sink.write(part->data(), part->size());
        },
        [this, id] {
            // Must run exactly once for each viewer counted above; a missed call would take away
            // one of the stream's six slots for the rest of the run.
            std::lock_guard<std::mutex> lock(mutex_);
            --streams_[id].viewers;
        });
}

void Preview::ServeStats(http::Response& res) {
    const Stats::Second second = stats_.LastSecond();
    FrameProps raw{}, processed{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        raw = streams_[kRaw].props;
        processed = streams_[kProcessed].props;
    }
    const nlohmann::json json = {
        {"in", second.in},         {"out", second.out},         {"inFps", second.inFps},
        {"outFps", second.outFps}, {"rttMs", second.rttMs},     {"dropped", second.skipped},
        {"raw", FrameJson(raw)},   {"processed", FrameJson(processed)},
    };
    res.set_header("Cache-Control", "no-store");
    res.set_content(json.dump(), "application/json");
}

void Preview::ServeSettings(http::Response& res) {
    std::wstring key;
    if (!SettingsKey(res, key)) return;
    res.set_header("Cache-Control", "no-store");
    res.set_content(SettingsJson(settingsctl::ReadValues(key)).dump(), "application/json");
}

// Works in two stages: it parses and checks every field, then takes the settings lock to read,
// write and notify. A request with one bad field therefore changes nothing.
void Preview::UpdateSettings(const http::Request& req, http::Response& res) {
    // Form fields (or query parameters), every one checked before the first write.
    std::vector<settingsctl::Assignment> assignments;
    std::optional<int> background;
    bool hasPath = false;
    for (const auto& [name, value] : req.params) {
        if (name == kTokenParam) continue;  // the access token, already checked
        std::string error;
        auto assignment = settingsctl::ParseAssignment(name, value, error);
        if (!assignment) return BadRequest(res, error);
        // "background=1&background=5" is refused, since it would not be clear which value is
        // meant.
        const bool repeated = std::any_of(assignments.begin(), assignments.end(),
                                          [&](const auto& a) { return a.setting == assignment->setting; });
        if (repeated) return BadRequest(res, name + " is given more than once");
        if (assignment->setting->kind == settingsctl::Kind::Path) {
            // Unlike the command line, the page cannot be about to copy the
            // file in: a path must name a file that is there now.
            const std::string problem = settingsctl::PathProblem(assignment->path);
            if (!problem.empty()) return BadRequest(res, "path: " + problem);
            hasPath = true;
        } else if (std::string(assignment->setting->name) == "background") {
            background = assignment->number;
        }
        assignments.push_back(std::move(*assignment));
    }
    if (assignments.empty()) return BadRequest(res, "no settings given (known: " + settingsctl::KnownNames() + ")");

    // Held from the look at the stored path to the end of the write, so another request from the
    // page cannot change the path between the two.
    std::lock_guard<std::mutex> lock(settingsMutex_);
    std::wstring key;
    if (!SettingsKey(res, key)) return;
    // A path sent along was checked above. Without one, the stored path must still name an
    // existing file: background=5 alone gets 400 if that file has been deleted since.
    if (background == 5 && !hasPath) {
        const auto stored = settingsctl::ReadValues(key).path;
        std::wstring wide;
        if (!stored || !compat::Utf8ToWide(*stored, wide) || !settingsctl::PathProblem(wide).empty())
            return BadRequest(res, "background=5 needs a path to an existing picture or video");
    }
    std::string error;
    if (!settingsctl::WriteAssignments(key, std::move(assignments), error)) {
        res.status = 500;
        res.set_content(error + "\n", "text/plain; charset=utf-8");
        return;
    }
    // Read back after the write, so the page shows what is stored and not what it sent. The
    // plug-in is notified after the write too, so it finds the new values when it looks.
    nlohmann::json answer = SettingsJson(settingsctl::ReadValues(key));
    answer["notified"] = settingsctl::NotifyPlugin(kPreviewModuleCode);
    res.set_content(answer.dump(), "application/json");
}

// Copies both frames under one lock and builds the picture after releasing it, so the driver is
// not held up. It uses the copied frames, not the JPEGs, and so works without viewers. The two are
// the latest of each stream and need not come from the same moment.
bool Preview::SnapshotPng(std::vector<std::uint8_t>& png) {
    FrameProps props[2]{};
    std::vector<std::uint8_t> frames[2];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int id = 0; id < 2; ++id) {
            props[id] = streams_[id].props;
            frames[id] = streams_[id].pending;
        }
    }
    return SideBySidePng(props[kRaw], frames[kRaw], props[kProcessed], frames[kProcessed], png);
}

void Preview::ServeSnapshot(http::Response& res) {
    std::vector<std::uint8_t> png;
    res.set_header("Cache-Control", "no-store");
    if (!SnapshotPng(png)) {
        res.status = 404;
        res.set_content("no frame yet\n", "text/plain");
        return;
    }
    res.set_content(std::string(png.begin(), png.end()), "image/png");
}

}  // namespace driverd
