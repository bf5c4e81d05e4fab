#include "Preview.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>

#include "FramePicture.h"
#include "PreviewPage.h"
#include "SettingsControl.h"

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
constexpr std::size_t kServerThreads = 2 * kMaxViewersPerStream + 4;
// A viewer waiting for a picture looks at its connection this often.
constexpr auto kViewerWakeInterval = std::chrono::milliseconds(500);
constexpr std::size_t kMaxRequestBody = 64 * 1024;
// Idle keep-alive connections each hold a server thread.
constexpr time_t kKeepAliveSeconds = 2;
constexpr const char* kBoundary = "smartcamframe";

Clock::duration FrameInterval(unsigned sourceFps) {
    const unsigned fps = sourceFps == 0 ? kMaxPreviewFps : std::min(sourceFps, kMaxPreviewFps);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
}

nlohmann::json FrameJson(const FrameProps& props) {
    return {{"type", props.type}, {"width", props.width}, {"height", props.height}, {"bytes", props.dataUsed}};
}

void BadRequest(httplib::Response& res, const std::string& reason) {
    res.status = 400;
    res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

// The settings routes answer only the page itself. Any other site open in the
// user's browser can send requests to a loopback port: its requests carry a
// foreign Origin, and through a rebound name a foreign Host, and are refused.
bool FromOwnPage(const httplib::Request& req, const std::string& boundHost, int port) {
    const std::string host = req.get_header_value("Host");
    const std::string suffix = ":" + std::to_string(port);
    if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string name = host.substr(0, host.size() - suffix.size());
    if (name != boundHost && name != "127.0.0.1" && name != "localhost" && name != "[::1]") return false;
    const std::string origin = req.get_header_value("Origin");
    return origin.empty() || origin == "http://" + host;
}

// The console user's settings key; false (answered 503) when there is none.
bool SettingsKey(httplib::Response& res, std::wstring& key) {
    std::string error;
    if (settingsctl::ResolveSettingsKey(std::nullopt, key, error)) return true;
    res.status = 503;
    res.set_content(error + "\n", "text/plain; charset=utf-8");
    return false;
}

void Forbidden(httplib::Response& res) {
    res.status = 403;
    res.set_content("settings can only be changed from the preview page itself\n", "text/plain; charset=utf-8");
}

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

bool ParseHostPort(const std::string& text, std::string& host, int& port, std::string& reason) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || text.size() - colon - 1 > 5) {
        reason = "expected HOST:PORT, got '" + text + "'";
        return false;
    }
    int value = 0;
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            reason = "expected HOST:PORT, got '" + text + "'";
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    if (value > 65535) {
        reason = "port " + std::to_string(value) + " is above 65535";
        return false;
    }
    host = text.substr(0, colon);
    port = value;
    return true;
}

Preview::Preview(std::string host, int port, unsigned sourceFps, const Stats& stats)
    : host_(std::move(host)), port_(port), minInterval_(FrameInterval(sourceFps)), stats_(stats) {}

Preview::~Preview() { Stop(); }

bool Preview::Start(std::string& reason) {
    server_ = std::make_unique<httplib::Server>();
    httplib::Server& server = *server_;
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_payload_max_length(kMaxRequestBody);
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(kPreviewPage, "text/html; charset=utf-8");
    });
    server.Get("/raw.mjpg", [this](const httplib::Request&, httplib::Response& res) { ServeStream(kRaw, res); });
    server.Get("/processed.mjpg",
               [this](const httplib::Request&, httplib::Response& res) { ServeStream(kProcessed, res); });
    server.Get("/stats", [this](const httplib::Request&, httplib::Response& res) { ServeStats(res); });
    server.Get("/settings", [this](const httplib::Request& req, httplib::Response& res) {
        if (!FromOwnPage(req, host_, port_)) return Forbidden(res);
        ServeSettings(res);
    });
    server.Post("/settings", [this](const httplib::Request& req, httplib::Response& res) {
        if (!FromOwnPage(req, host_, port_)) return Forbidden(res);
        UpdateSettings(req, res);
    });
    server.Get("/snapshot.png", [this](const httplib::Request&, httplib::Response& res) { ServeSnapshot(res); });
    // Nothing a handler throws may take the driver down.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain");
    });

    errno = 0;
    const int bound = port_ == 0 ? server.bind_to_any_port(host_) : (server.bind_to_port(host_, port_) ? port_ : -1);
    if (bound <= 0) {
        const int error = errno;
        reason = "--preview " + host_ + ":" + std::to_string(port_) + ": cannot listen" +
                 (error == EADDRINUSE ? std::string(" (the port is in use)")
                  : error != 0        ? " (" + std::string(std::strerror(error)) + ")"
                                      : std::string());
        server_.reset();
        return false;
    }
    port_ = bound;
    workerThread_ = std::thread([this] { WorkerMain(); });
    listenThread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "driverd-preview");
        server_->listen_after_bind();
    });
    started_.store(true, std::memory_order_release);
    return true;
}

void Preview::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    workCv_.notify_all();
    frameCv_.notify_all();
    if (server_) server_->stop();
    if (listenThread_.joinable()) listenThread_.join();
    if (workerThread_.joinable()) workerThread_.join();
    server_.reset();
}

void Preview::OnRawFrame(const FrameProps& props, std::span<const std::uint8_t> data) { Copy(kRaw, props, data); }

void Preview::OnProcessedFrame(const FrameProps& header, std::span<const std::uint8_t> data) {
    Copy(kProcessed, header, data);
}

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
                Clock::time_point wake = Clock::time_point::max();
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
            work_[pick].assign(stream.pending.begin(), stream.pending.end());
            stream.takenSeq = stream.pendingSeq;
            stream.nextAllowed = Clock::now() + minInterval_;
        }
        const std::span<const std::uint8_t> frame(work_[pick]);
        bool ok = false;
        try {
            if (props.type == FRAME_TYPE_MJPG && LooksLikeJpeg(frame)) {
                // Already a picture the browser reads: no work at all.
                encoded.assign(frame.begin(), frame.end());
                ok = true;
            } else {
                ok = DecodeFrame(props, frame, picture, reason) && EncodeJpeg(picture, kPreviewJpegQuality, encoded);
            }
        } catch (...) {
            ok = false;  // out of memory: this picture is skipped
        }
        if (!ok) continue;  // a frame that cannot be shown is skipped
        {
            std::lock_guard<std::mutex> lock(mutex_);
            streams_[pick].jpeg.swap(encoded);
            ++streams_[pick].jpegSeq;
        }
        frameCv_.notify_all();
    }
}

void Preview::ServeStream(StreamId id, httplib::Response& res) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || streams_[id].viewers >= kMaxViewersPerStream) {
            res.status = 503;
            res.set_content("too many viewers of this stream\n", "text/plain");
            return;
        }
        ++streams_[id].viewers;
    }
    workCv_.notify_one();
    res.set_header("Cache-Control", "no-store");
    // Each viewer's own position in the stream; shared by the provider calls.
    auto seen = std::make_shared<std::uint64_t>(0);
    auto part = std::make_shared<std::string>();
    res.set_chunked_content_provider(
        std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
        [this, id, seen, part](std::size_t, httplib::DataSink& sink) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                Stream& stream = streams_[id];
                frameCv_.wait_for(lock, kViewerWakeInterval,
                                  [&] { return stopping_ || stream.jpegSeq != *seen; });
                if (stopping_) return false;
                if (stream.jpegSeq == *seen) return true;  // nothing new yet; httplib checks the connection
                *seen = stream.jpegSeq;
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
        [this, id](bool) {
            std::lock_guard<std::mutex> lock(mutex_);
            --streams_[id].viewers;
        });
}

void Preview::ServeStats(httplib::Response& res) {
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

void Preview::ServeSettings(httplib::Response& res) {
    std::wstring key;
    if (!SettingsKey(res, key)) return;
    res.set_header("Cache-Control", "no-store");
    res.set_content(SettingsJson(settingsctl::ReadValues(key)).dump(), "application/json");
}

void Preview::UpdateSettings(const httplib::Request& req, httplib::Response& res) {
    // Form fields (or query parameters), every one checked before the first write.
    std::vector<settingsctl::Assignment> assignments;
    std::optional<int> background;
    bool hasPath = false;
    for (const auto& [name, value] : req.params) {
        std::string error;
        auto assignment = settingsctl::ParseAssignment(name, value, error);
        if (!assignment) return BadRequest(res, error);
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

    std::lock_guard<std::mutex> lock(settingsMutex_);
    std::wstring key;
    if (!SettingsKey(res, key)) return;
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
    nlohmann::json answer = SettingsJson(settingsctl::ReadValues(key));
    answer["notified"] = settingsctl::NotifyPlugin(kPreviewModuleCode);
    res.set_content(answer.dump(), "application/json");
}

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

void Preview::ServeSnapshot(httplib::Response& res) {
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
