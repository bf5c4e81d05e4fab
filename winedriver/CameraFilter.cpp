// The camera filter driver stand-in for Windows: a kernel-mode driver that
// creates \Device\AICamerFilter (\\.\AICamerFilter to callers) and serves the
// three control requests of the plug-in's driver protocol, as the Linux
// stand-in does on its device socket: the open answers and, when it answered
// 0, signals the caller's event later; the frame request takes the returned
// frame and fills in the next one; the close ends the stream. Frames come
// from a file of frames or are drawn here. What it serves, the faults it
// plays and the files it writes (the trace of every request, the returned
// frames) come from its service key's Parameters values when it starts; a
// test-only request may change them later.
//
// Built without the C run-time (-nostdlib, -ffreestanding): only the
// kernel's exports and the compiler's freestanding headers are used.
#include <ntifs.h>

#include "DriverControl.h"
#include "pipeline/FrameFormats.h"

extern "C" NTSTATUS WINAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace {

// "AiCm" in a pool dump.
constexpr ULONG POOL_TAG = 0x6D436941u;
// A frames file larger than this is refused rather than held in memory.
constexpr ULONG MAX_FRAMES_FILE_BYTES = 64u * 1024u * 1024u;
// Waits of the driver's own threads are sliced so an unload ends them soon.
constexpr LONG WAIT_SLICE_MS = 10;

// ------------------------------------------------------------ small helpers

void CopyBytes(void* dst, const void* src, SIZE_T n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    for (SIZE_T i = 0; i < n; ++i) d[i] = s[i];
}

bool SameBytes(const void* a, const void* b, SIZE_T n) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (SIZE_T i = 0; i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

std::uint64_t Fnv1a64(const unsigned char* data, SIZE_T n) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (SIZE_T i = 0; i < n; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

void PauseMs(LONG ms) {
    if (ms <= 0) return;
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;  // relative, 100 ns units
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The time in 100 ns units. The kernel's exported clock when it has one (the
// header's inline form reads the shared user page, which is only as fresh
// as its last update), looked up once at the start.
using QueryTimeFn = VOID(NTAPI*)(PLARGE_INTEGER);
QueryTimeFn g_queryTime = nullptr;

void FindClock() {
    static const wchar_t* const kNames[] = {L"KeQuerySystemTimePrecise", L"KeQuerySystemTime"};
    for (const wchar_t* name : kNames) {
        UNICODE_STRING routine;
        RtlInitUnicodeString(&routine, name);
        g_queryTime = reinterpret_cast<QueryTimeFn>(MmGetSystemRoutineAddress(&routine));
        if (g_queryTime != nullptr) return;
    }
}

std::uint64_t Now100ns() {
    LARGE_INTEGER now;
    if (g_queryTime != nullptr)
        g_queryTime(&now);
    else
        KeQuerySystemTime(&now);
    return static_cast<std::uint64_t>(now.QuadPart);
}

void* Allocate(SIZE_T n) { return ExAllocatePoolWithTag(NonPagedPool, n, POOL_TAG); }
void Release(void* p) {
    if (p != nullptr) ExFreePoolWithTag(p, POOL_TAG);
}

// One text line of the trace, bounded; what does not fit is cut.
class Line {
public:
    Line& Text(const char* s) {
        while (*s != '\0') Put(*s++);
        return *this;
    }
    Line& Dec(std::uint64_t v) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) Put(digits[--n]);
        return *this;
    }
    Line& Hex(std::uint64_t v, int width) {
        for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) Put("0123456789abcdef"[(v >> shift) & 0xF]);
        return *this;
    }
    Line& Bytes(const unsigned char* p, SIZE_T n) {
        for (SIZE_T i = 0; i < n; ++i) Hex(p[i], 2);
        return *this;
    }
    const char* Data() const { return buffer_; }
    ULONG Size() const { return size_; }

private:
    void Put(char c) {
        if (size_ < sizeof buffer_) buffer_[size_++] = c;
    }
    char buffer_[400];
    ULONG size_ = 0;
};

// ------------------------------------------------------------ files

// A file of the test, by its DOS path, opened for reading or for writing anew.
HANDLE OpenDosFile(const wchar_t* dosPath, bool write) {
    static const wchar_t kPrefix[] = L"\\??\\";
    constexpr SIZE_T kChars = 4 + CAMERA_FILTER_PATH_CHARS;
    wchar_t* nt = static_cast<wchar_t*>(Allocate(kChars * sizeof(wchar_t)));
    if (nt == nullptr) return nullptr;
    SIZE_T n = 0;
    for (; kPrefix[n] != L'\0'; ++n) nt[n] = kPrefix[n];
    for (SIZE_T i = 0; i < CAMERA_FILTER_PATH_CHARS && dosPath[i] != L'\0' && n + 1 < kChars; ++i) nt[n++] = dosPath[i];
    nt[n] = L'\0';
    UNICODE_STRING name;
    name.Buffer = nt;
    name.Length = static_cast<USHORT>(n * sizeof(wchar_t));
    name.MaximumLength = static_cast<USHORT>(kChars * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE file = nullptr;
    const NTSTATUS status =
        write ? ZwCreateFile(&file, FILE_WRITE_DATA | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OVERWRITE_IF,
                             FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0)
              : ZwCreateFile(&file, FILE_READ_DATA | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                             FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                             nullptr, 0);
    Release(nt);
    return NT_SUCCESS(status) ? file : nullptr;
}

// A file written in order, from its start.
struct OutputFile {
    HANDLE handle = nullptr;
    LONGLONG offset = 0;

    void Open(const wchar_t* dosPath) {
        Close();
        if (dosPath[0] != L'\0') handle = OpenDosFile(dosPath, true);
    }
    void Write(const void* data, ULONG n) {
        if (handle == nullptr || n == 0) return;
        IO_STATUS_BLOCK io;
        LARGE_INTEGER at;
        at.QuadPart = offset;
        if (NT_SUCCESS(ZwWriteFile(handle, nullptr, nullptr, nullptr, &io, const_cast<void*>(data), n, &at, nullptr)))
            offset += static_cast<LONGLONG>(io.Information);
    }
    // At a place of its own, for the record's ring of slots.
    void WriteAt(LONGLONG at, const void* data, ULONG n) {
        if (handle == nullptr || n == 0) return;
        IO_STATUS_BLOCK io;
        LARGE_INTEGER where;
        where.QuadPart = at;
        ZwWriteFile(handle, nullptr, nullptr, nullptr, &io, const_cast<void*>(data), n, &where, nullptr);
    }
    void Close() {
        if (handle != nullptr) ZwClose(handle);
        handle = nullptr;
        offset = 0;
    }
};

// The whole frames file in memory, or nothing.
bool ReadWholeFile(const wchar_t* dosPath, unsigned char** data, ULONG* size) {
    *data = nullptr;
    *size = 0;
    HANDLE file = OpenDosFile(dosPath, false);
    if (file == nullptr) return false;
    IO_STATUS_BLOCK io;
    FILE_STANDARD_INFORMATION info;
    bool ok = NT_SUCCESS(ZwQueryInformationFile(file, &io, &info, sizeof info, FileStandardInformation)) &&
              info.EndOfFile.QuadPart > 0 && info.EndOfFile.QuadPart <= MAX_FRAMES_FILE_BYTES;
    unsigned char* buffer = nullptr;
    ULONG total = 0;
    if (ok) {
        total = static_cast<ULONG>(info.EndOfFile.QuadPart);
        buffer = static_cast<unsigned char*>(Allocate(total));
        ok = buffer != nullptr;
    }
    ULONG done = 0;
    while (ok && done < total) {
        LARGE_INTEGER at;
        at.QuadPart = done;
        ok = NT_SUCCESS(ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer + done, total - done, &at, nullptr)) &&
             io.Information > 0;
        if (ok) done += static_cast<ULONG>(io.Information);
    }
    ZwClose(file);
    if (!ok) {
        Release(buffer);
        return false;
    }
    *data = buffer;
    *size = total;
    return true;
}

// ------------------------------------------------------------ driver state

enum class Stream { Closed, Open };

// One per open handle of the device (its file object's context).
struct Client {
    std::uint32_t id;
    std::uint32_t generation;  // the device's generation when the handle was made
    Stream stream;
};

struct Frame {
    FrameProps props;
    const unsigned char* data;
};

struct Driver {
    PDEVICE_OBJECT device = nullptr;
    KMUTEX lock;  // guards everything below, and the trace and dump files
    CameraFilterConfig config{};
    unsigned char* frames = nullptr;  // the frames file, or the drawn frame
    ULONG framesSize = 0;
    ULONG nextFrameOffset = 0;
    std::uint32_t nextFrameIndex = 0;  // the frames file's record at nextFrameOffset
    std::uint32_t lastSentIndex = 0;   // of the frame answered last
    std::uint64_t drawn = 0;         // frames drawn so far
    std::uint32_t nextClientId = 0;  // ids of handles, from 1
    std::uint32_t generation = 0;    // raised by every removal
    bool named = false;              // the device's name leads to it
    std::uint64_t frameRequests = 0;   // since the configuration, for the time-outs
    std::uint64_t sinceConfigure = 0;  // answered since the configuration, for the removal
    std::uint64_t answers = 0;         // answered with a frame or without, for noFrameEvery
    std::uint64_t failRequests = 0;    // since the configuration, for failAfter
    std::uint64_t failUntilMs = 0;     // set by the first failed request
    std::uint32_t dumped = 0;
    std::uint32_t openSerial = 0;  // the open whose event a signal thread may still set
    FrameProps lastSent{};
    bool haveSent = false;
    OutputFile trace;
    OutputFile dump;
    OutputFile record;
    std::uint64_t recorded = 0;
    volatile LONG threads = 0;  // the driver's own threads still running
    volatile LONG unloading = 0;
};

Driver g;

class Locked {
public:
    Locked() { KeWaitForSingleObject(&g.lock, Executive, KernelMode, FALSE, nullptr); }
    ~Locked() { KeReleaseMutex(&g.lock, FALSE); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Under the lock.
void WriteTrace(Line& line) {
    line.Text("\n");
    g.trace.Write(line.Data(), line.Size());
}

void ReleaseFrames() {
    Release(g.frames);
    g.frames = nullptr;
    g.framesSize = 0;
    g.nextFrameOffset = 0;
    g.nextFrameIndex = 0;
}

// Every record of the frames file must be whole; none may be larger than
// the reply can carry.
bool FramesFileValid(const unsigned char* data, ULONG size) {
    ULONG at = 0;
    while (at < size) {
        if (size - at < FRAME_PROPS_SIZE) return false;
        FrameProps props;
        CopyBytes(&props, data + at, sizeof props);
        if (props.dataUsed > FRAME_DATA_CAPACITY || props.dataUsed > size - at - FRAME_PROPS_SIZE) return false;
        at += FRAME_PROPS_SIZE + props.dataUsed;
    }
    return size > 0;
}

// A YUY2 picture: vertical bars of luma that move by four pixels a frame.
void Draw(unsigned char* data, std::int32_t width, std::int32_t height, std::uint64_t n) {
    for (std::int32_t y = 0; y < height; ++y) {
        unsigned char* row = data + static_cast<SIZE_T>(y) * static_cast<SIZE_T>(width) * 2;
        for (std::int32_t x = 0; x < width; ++x) {
            const std::uint64_t luma = (static_cast<std::uint64_t>(x) + n * 4) & 0xFF;
            row[2 * x] = static_cast<unsigned char>(16 + luma * 219 / 255);
            row[2 * x + 1] = (x & 1) == 0 ? static_cast<unsigned char>(64 + (y & 0x7F)) : 128;
        }
    }
}

// Under the lock: the next frame to serve.
bool NextFrame(Frame* frame) {
    if (g.frames == nullptr) return false;
    if (g.config.framesPath[0] == L'\0') {
        frame->props = {FRAME_TYPE_YUY2, 0, g.config.drawWidth, g.config.drawHeight};
        frame->props.dataUsed = static_cast<std::uint32_t>(g.framesSize);
        g.lastSentIndex = static_cast<std::uint32_t>(g.drawn);
        Draw(g.frames, g.config.drawWidth, g.config.drawHeight, g.drawn++);
        frame->data = g.frames;
        return true;
    }
    if (g.nextFrameOffset >= g.framesSize) {
        g.nextFrameOffset = 0;
        g.nextFrameIndex = 0;
    }
    CopyBytes(&frame->props, g.frames + g.nextFrameOffset, sizeof frame->props);
    frame->data = g.frames + g.nextFrameOffset + FRAME_PROPS_SIZE;
    g.nextFrameOffset += FRAME_PROPS_SIZE + frame->props.dataUsed;
    g.lastSentIndex = g.nextFrameIndex++;
    return true;
}

NTSTATUS Configure(const CameraFilterConfig& config) {
    Locked lock;
    g.trace.Close();
    g.dump.Close();
    g.record.Close();
    ReleaseFrames();
    g.config = config;
    // The paths are ended here whatever the caller sent.
    g.config.framesPath[CAMERA_FILTER_PATH_CHARS - 1] = L'\0';
    g.config.tracePath[CAMERA_FILTER_PATH_CHARS - 1] = L'\0';
    g.config.dumpPath[CAMERA_FILTER_PATH_CHARS - 1] = L'\0';
    g.config.recordPath[CAMERA_FILTER_PATH_CHARS - 1] = L'\0';
    if (g.config.recordFrames == 0 || g.config.recordFrames > CAMERA_FILTER_RECORD_MAX_FRAMES)
        g.config.recordFrames = CAMERA_FILTER_RECORD_DEFAULT_FRAMES;
    g.frameRequests = g.sinceConfigure = g.answers = g.failRequests = 0;
    g.failUntilMs = 0;
    g.dumped = 0;
    g.recorded = 0;
    g.haveSent = false;
    ++g.openSerial;  // a signal still due belongs to the old configuration
    if (g.config.framesPath[0] != L'\0') {
        if (!ReadWholeFile(g.config.framesPath, &g.frames, &g.framesSize)) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (!FramesFileValid(g.frames, g.framesSize)) {
            ReleaseFrames();
            return STATUS_INVALID_PARAMETER;
        }
    } else {
        const std::int32_t w = g.config.drawWidth, h = g.config.drawHeight;
        // The drawn frames are YUY2: a size of that format the buffers carry.
        constexpr const FrameFormat& drawn = *FindFrameFormat(FRAME_TYPE_YUY2);
        std::uint64_t bytes = 0;
        if (!IsServableFrameSize(drawn, w, h) || !FixedFrameBytes(drawn, w, h, bytes)) return STATUS_INVALID_PARAMETER;
        g.framesSize = static_cast<ULONG>(bytes);
        g.frames = static_cast<unsigned char*>(Allocate(g.framesSize));
        if (g.frames == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    }
    g.trace.Open(g.config.tracePath);
    g.dump.Open(g.config.dumpPath);
    g.record.Open(g.config.recordPath);
    Line line;
    WriteTrace(line.Text("configure"));
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------ the open's event

struct SignalTask {
    HANDLE event;  // a kernel handle of the caller's event
    std::uint32_t client;
    std::uint32_t serial;
    LONG delayMs;
};

void WINAPI SignalThread(void* context) {
    auto* task = static_cast<SignalTask*>(context);
    for (LONG waited = 0; waited < task->delayMs && g.unloading == 0; waited += WAIT_SLICE_MS) PauseMs(WAIT_SLICE_MS);
    {
        Locked lock;
        // A close, a new open or a new configuration cancels it.
        if (g.unloading == 0 && task->serial == g.openSerial) {
            const NTSTATUS status = ZwSetEvent(task->event, nullptr);
            Line line;
            WriteTrace(line.Text("signal file=").Dec(task->client).Text(" status=").Hex(static_cast<ULONG>(status), 8));
        }
    }
    ZwClose(task->event);
    Release(task);
    InterlockedDecrement(&g.threads);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The caller's event as a handle of the driver's own: the open's input is a
// handle value of the calling process, valid while the request is served in
// that process's context. Holding its own handle keeps the event alive
// however long the caller keeps it.
NTSTATUS TakeEvent(HANDLE callerEvent, HANDLE* event) {
    *event = nullptr;
    CLIENT_ID caller;
    caller.UniqueProcess = PsGetCurrentProcessId();
    caller.UniqueThread = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE process = nullptr;
    NTSTATUS status = ZwOpenProcess(&process, PROCESS_DUP_HANDLE, &attributes, &caller);
    if (!NT_SUCCESS(status)) return status;
    status = ZwDuplicateObject(process, callerEvent, NtCurrentProcess(), event, EVENT_MODIFY_STATE, OBJ_KERNEL_HANDLE, 0);
    ZwClose(process);
    return status;
}

// ------------------------------------------------------------ removal

UNICODE_STRING Name(const wchar_t* text) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    return name;
}

constexpr const wchar_t* DEVICE_NAME = L"\\Device\\AICamerFilter";
constexpr const wchar_t* LINK_NAME = L"\\DosDevices\\AICamerFilter";

void WINAPI RestoreNameThread(void* context) {
    const LONG delayMs = static_cast<LONG>(reinterpret_cast<ULONG_PTR>(context));
    for (LONG waited = 0; waited < delayMs && g.unloading == 0; waited += WAIT_SLICE_MS) PauseMs(WAIT_SLICE_MS);
    {
        Locked lock;
        if (g.unloading == 0 && !g.named) {
            UNICODE_STRING device = Name(DEVICE_NAME);
            UNICODE_STRING link = Name(LINK_NAME);
            g.named = NT_SUCCESS(IoCreateSymbolicLink(&link, &device));
            Line line;
            WriteTrace(line.Text(g.named ? "link restored" : "link failed"));
        }
    }
    InterlockedDecrement(&g.threads);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Under the lock: the device's name goes for removedForMs, so opening it
// fails as for a device that is not there.
void RemoveName() {
    if (!g.named) return;
    UNICODE_STRING link = Name(LINK_NAME);
    IoDeleteSymbolicLink(&link);
    g.named = false;
    Line line;
    WriteTrace(line.Text("link removed"));
    InterlockedIncrement(&g.threads);
    HANDLE thread = nullptr;
    if (NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, RestoreNameThread,
                                        reinterpret_cast<void*>(static_cast<ULONG_PTR>(g.config.removedForMs))))) {
        ZwClose(thread);
        return;
    }
    InterlockedDecrement(&g.threads);
    // Without the thread the name comes back at once.
    UNICODE_STRING device = Name(DEVICE_NAME);
    g.named = NT_SUCCESS(IoCreateSymbolicLink(&link, &device));
}

// ------------------------------------------------------------ requests

NTSTATUS Open(Client* client, PIRP irp, const PIO_STACK_LOCATION stack, ULONG_PTR* information) {
    const ULONG inLen = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLen = stack->Parameters.DeviceIoControl.OutputBufferLength;
    Locked lock;
    Line line;
    line.Text("open file=").Dec(client->id).Text(" in=").Dec(inLen);
    if (inLen != sizeof(HANDLE) || outLen < sizeof(std::uint32_t)) {
        WriteTrace(line.Text(" result=invalid"));
        return STATUS_INVALID_PARAMETER;
    }
    HANDLE callerEvent = nullptr;
    CopyBytes(&callerEvent, irp->AssociatedIrp.SystemBuffer, sizeof callerEvent);
    const std::uint32_t answer = g.config.openAnswer;
    line.Text(" event=").Hex(reinterpret_cast<ULONG_PTR>(callerEvent), 16).Text(" answer=").Dec(answer);
    ++g.openSerial;
    if (answer == 0 && g.config.openSignalMs != OPEN_SIGNAL_NEVER) {
        HANDLE event = nullptr;
        const NTSTATUS status = TakeEvent(callerEvent, &event);
        if (!NT_SUCCESS(status)) {
            WriteTrace(line.Text(" result=bad-event status=").Hex(static_cast<ULONG>(status), 8));
            return STATUS_INVALID_HANDLE;
        }
        auto* task = static_cast<SignalTask*>(Allocate(sizeof(SignalTask)));
        HANDLE thread = nullptr;
        if (task != nullptr) {
            *task = {event, client->id, g.openSerial, g.config.openSignalMs};
            InterlockedIncrement(&g.threads);
            if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, SignalThread, task))) {
                InterlockedDecrement(&g.threads);
                Release(task);
                task = nullptr;
            }
        }
        if (task == nullptr) {
            ZwClose(event);
            WriteTrace(line.Text(" result=no-resources"));
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ZwClose(thread);
    }
    client->stream = Stream::Open;
    CopyBytes(irp->AssociatedIrp.SystemBuffer, &answer, sizeof answer);
    *information = sizeof answer;
    WriteTrace(line.Text(" result=ok"));
    return STATUS_SUCCESS;
}

NTSTATUS Close(Client* client, const PIO_STACK_LOCATION stack) {
    const ULONG inLen = stack->Parameters.DeviceIoControl.InputBufferLength;
    Locked lock;
    Line line;
    line.Text("close file=").Dec(client->id).Text(" in=").Dec(inLen);
    if (inLen != 0) {
        WriteTrace(line.Text(" result=invalid"));
        return STATUS_INVALID_PARAMETER;
    }
    // A signal still due is cancelled with the stream.
    ++g.openSerial;
    client->stream = Stream::Closed;
    WriteTrace(line.Text(" result=ok"));
    return STATUS_SUCCESS;
}

// Under the lock: a returned frame into the record's next slot, the
// header last so a reader never takes a half-written slot's header for a
// whole one of this run.
void RecordReturned(const unsigned char* input, ULONG inLen) {
    if (g.record.handle == nullptr) return;
    const CameraFilterRecord header = {CAMERA_FILTER_RECORD_MAGIC, inLen, ++g.recorded, Now100ns(), g.lastSentIndex,
                                       static_cast<std::uint32_t>(g.answers)};
    const LONGLONG slot =
        static_cast<LONGLONG>((header.sequence - 1) % g.config.recordFrames) * CAMERA_FILTER_RECORD_SLOT;
    g.record.WriteAt(slot + static_cast<LONGLONG>(sizeof header), input, inLen);
    g.record.WriteAt(slot, &header, sizeof header);
}

// The last timeoutRun of every timeoutEvery requests.
bool IsTimeoutFault(std::uint64_t request) {
    const std::uint64_t every = g.config.timeoutEvery;
    if (every == 0) return false;
    std::uint64_t run = g.config.timeoutRun == 0 ? 1 : g.config.timeoutRun;
    if (run > every) run = every;
    return (request - 1) % every >= every - run;
}

// Under the lock: whether this frame request is one of the failures, which
// last failForMs from the first of them.
bool IsFailureFault() {
    if (g.config.failForMs == 0) return false;
    if (++g.failRequests <= g.config.failAfter) return false;
    const std::uint64_t now = Now100ns() / 10000;
    if (g.failRequests == static_cast<std::uint64_t>(g.config.failAfter) + 1) g.failUntilMs = now + g.config.failForMs;
    return now < g.failUntilMs;
}

NTSTATUS FrameRequest(Client* client, PIRP irp, const PIO_STACK_LOCATION stack, ULONG_PTR* information) {
    const ULONG inLen = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLen = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const auto* input = static_cast<const unsigned char*>(irp->AssociatedIrp.SystemBuffer);
    LONG holdMs = 0;
    NTSTATUS status = STATUS_SUCCESS;
    {
        Locked lock;
        Line line;
        line.Text("frame file=").Dec(client->id).Text(" in=").Dec(inLen);
        unsigned char* output =
            irp->MdlAddress == nullptr
                ? nullptr
                : static_cast<unsigned char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        if (inLen < FRAME_PROPS_SIZE || inLen > FRAME_BUFFER_SIZE || outLen < FRAME_BUFFER_SIZE || input == nullptr ||
            output == nullptr) {
            WriteTrace(line.Text(" result=invalid"));
            return STATUS_INVALID_PARAMETER;
        }
        const std::uint64_t digest = Fnv1a64(input + FRAME_PROPS_SIZE, inLen - FRAME_PROPS_SIZE);
        line.Text(" hdr=").Bytes(input, FRAME_PROPS_SIZE).Text(" digest=").Hex(digest, 16);
        if (g.haveSent) line.Text(" matches=").Dec(SameBytes(input, &g.lastSent, FRAME_PROPS_SIZE) ? 1 : 0);
        if (client->stream != Stream::Open) {
            WriteTrace(line.Text(" result=notready"));
            return STATUS_DEVICE_NOT_READY;
        }
        // A whole-buffer input with an empty header is the first request of
        // a run or of a stream: it returns no frame.
        FrameProps returned;
        CopyBytes(&returned, input, sizeof returned);
        const bool carriesFrame = inLen > FRAME_PROPS_SIZE && !(inLen == FRAME_BUFFER_SIZE && returned.dataUsed == 0);
        if (carriesFrame && g.dumped < g.config.dumpFrames) {
            ++g.dumped;
            g.dump.Write(&inLen, sizeof inLen);
            g.dump.Write(input, inLen);
        }
        if (carriesFrame && g.haveSent) RecordReturned(input, inLen);
        const std::uint64_t request = ++g.frameRequests;
        if (IsFailureFault()) {
            const NTSTATUS failure = g.config.failStatus != 0 ? g.config.failStatus : STATUS_UNSUCCESSFUL;
            WriteTrace(line.Text(" result=failed status=").Hex(static_cast<ULONG>(failure), 8));
            return failure;
        }
        if (IsTimeoutFault(request)) {
            WriteTrace(line.Text(" result=timeout"));
            holdMs = static_cast<LONG>(g.config.timeoutHoldMs);
            status = STATUS_IO_TIMEOUT;
        } else if (g.config.removeAfter != 0 && ++g.sinceConfigure == g.config.removeAfter) {
            // Gone, once per configuration: every handle made until now, and
            // its name for a while.
            ++g.generation;
            g.config.removeAfter = 0;
            client->stream = Stream::Closed;
            WriteTrace(line.Text(" result=removed"));
            RemoveName();
            return STATUS_DEVICE_REMOVED;
        } else {
            Frame frame;
            if (!NextFrame(&frame)) {
                WriteTrace(line.Text(" result=no-source"));
                return STATUS_DEVICE_NOT_READY;
            }
            ++g.answers;
            const bool empty = g.config.noFrameEvery != 0 && g.answers % g.config.noFrameEvery == 0;
            FrameProps sent = frame.props;
            if (empty) sent.dataUsed = 0;
            CopyBytes(output, &sent, FRAME_PROPS_SIZE);
            CopyBytes(output + FRAME_PROPS_SIZE, frame.data, sent.dataUsed);
            g.lastSent = sent;
            g.haveSent = true;
            *information = FRAME_PROPS_SIZE + sent.dataUsed;
            line.Text(empty ? " result=noframe" : " result=frame").Text(" sent=").Bytes(
                reinterpret_cast<const unsigned char*>(&sent), FRAME_PROPS_SIZE);
            WriteTrace(line);
            holdMs = static_cast<LONG>(g.config.frameHoldMs);
        }
    }
    // Held outside the lock, as a camera makes the caller wait for its frame.
    PauseMs(holdMs);
    return status;
}

// ------------------------------------------------------------ dispatch

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS WINAPI DispatchCreate(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Locked lock;
    Line line;
    auto* client = static_cast<Client*>(Allocate(sizeof(Client)));
    if (client == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    *client = {++g.nextClientId, g.generation, Stream::Closed};
    stack->FileObject->FsContext = client;
    WriteTrace(line.Text("create file=").Dec(client->id));
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS WINAPI DispatchCleanup(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto* client = static_cast<const Client*>(stack->FileObject->FsContext);
    if (client != nullptr) {
        Locked lock;
        Line line;
        WriteTrace(line.Text("cleanup file=").Dec(client->id));
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS WINAPI DispatchClose(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Release(stack->FileObject->FsContext);
    stack->FileObject->FsContext = nullptr;
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS WINAPI DispatchControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* client = static_cast<Client*>(stack->FileObject->FsContext);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG_PTR information = 0;
    if (client == nullptr) return Complete(irp, STATUS_INVALID_HANDLE, 0);
    if (code == IoctlCameraFilterConfigure) {
        if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(CameraFilterConfig))
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        CameraFilterConfig config;
        CopyBytes(&config, irp->AssociatedIrp.SystemBuffer, sizeof config);
        if (config.size != sizeof config) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        return Complete(irp, Configure(config), 0);
    }
    {
        // A handle made before the device went away never reaches it again.
        Locked lock;
        if (client->generation != g.generation) {
            Line line;
            WriteTrace(line.Text("request file=").Dec(client->id).Text(" result=removed"));
            return Complete(irp, STATUS_DEVICE_REMOVED, 0);
        }
    }
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (code == IoctlSmartCameraOpen)
        status = Open(client, irp, stack, &information);
    else if (code == IoctlSmartCameraFrame)
        status = FrameRequest(client, irp, stack, &information);
    else if (code == IoctlSmartCameraClose)
        status = Close(client, stack);
    return Complete(irp, status, information);
}

NTSTATUS WINAPI DispatchOther(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0); }

void WINAPI Unload(PDRIVER_OBJECT) {
    InterlockedExchange(&g.unloading, 1);
    // The driver's threads run its code: it stays until they end, and a
    // slice more for their last instructions after the count.
    while (g.threads != 0) PauseMs(WAIT_SLICE_MS);
    PauseMs(WAIT_SLICE_MS);
    UNICODE_STRING link = Name(LINK_NAME);
    if (g.named) IoDeleteSymbolicLink(&link);
    g.named = false;
    IoDeleteDevice(g.device);
    Locked lock;
    g.trace.Close();
    g.dump.Close();
    g.record.Close();
    ReleaseFrames();
}

// ------------------------------------------------------------ parameters

// The service key's Parameters sub-key, read once when the driver starts.
class ParametersKey {
public:
    explicit ParametersKey(PCUNICODE_STRING registryPath) {
        if (registryPath == nullptr || registryPath->Buffer == nullptr) return;
        const SIZE_T serviceChars = registryPath->Length / sizeof(wchar_t);
        SIZE_T subChars = 0;
        while (CAMERA_FILTER_PARAMETERS_KEY[subChars] != L'\0') ++subChars;
        const SIZE_T chars = serviceChars + 1 + subChars;
        if (chars * sizeof(wchar_t) > 0xFFFF) return;
        auto* path = static_cast<wchar_t*>(Allocate(chars * sizeof(wchar_t)));
        if (path == nullptr) return;
        CopyBytes(path, registryPath->Buffer, serviceChars * sizeof(wchar_t));
        path[serviceChars] = L'\\';
        CopyBytes(path + serviceChars + 1, CAMERA_FILTER_PARAMETERS_KEY, subChars * sizeof(wchar_t));
        UNICODE_STRING name;
        name.Buffer = path;
        name.Length = name.MaximumLength = static_cast<USHORT>(chars * sizeof(wchar_t));
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        if (!NT_SUCCESS(ZwOpenKey(&key_, KEY_QUERY_VALUE, &attributes))) key_ = nullptr;
        Release(path);
    }
    ~ParametersKey() {
        if (key_ != nullptr) ZwClose(key_);
    }
    ParametersKey(const ParametersKey&) = delete;
    ParametersKey& operator=(const ParametersKey&) = delete;

    // A REG_DWORD value; anything else leaves *value as it was.
    template <class T>
    void Dword(const wchar_t* name, T* value) {
        static_assert(sizeof(T) == sizeof(ULONG));
        Value data;
        if (Query(name, &data) && data.info.Type == REG_DWORD && data.info.DataLength == sizeof(ULONG))
            CopyBytes(value, data.info.Data, sizeof(ULONG));
    }
    // A REG_SZ path that fits (its end included); a longer one is refused
    // rather than cut, which would name another file.
    void Path(const wchar_t* name, wchar_t (&path)[CAMERA_FILTER_PATH_CHARS]) {
        Value data;
        if (!Query(name, &data) || data.info.Type != REG_SZ) return;
        SIZE_T chars = data.info.DataLength / sizeof(wchar_t);
        const auto* text = reinterpret_cast<const wchar_t*>(data.info.Data);
        while (chars > 0 && text[chars - 1] == L'\0') --chars;
        if (chars >= CAMERA_FILTER_PATH_CHARS) return;
        CopyBytes(path, text, chars * sizeof(wchar_t));
        path[chars] = L'\0';
    }

private:
    struct Value {
        KEY_VALUE_PARTIAL_INFORMATION info;
        unsigned char room[CAMERA_FILTER_PATH_CHARS * sizeof(wchar_t) + 8];
    };
    bool Query(const wchar_t* name, Value* data) {
        if (key_ == nullptr) return false;
        UNICODE_STRING valueName = Name(name);
        ULONG length = 0;
        const NTSTATUS status =
            ZwQueryValueKey(key_, &valueName, KeyValuePartialInformation, data, sizeof *data, &length);
        return NT_SUCCESS(status) && data->info.DataLength <= sizeof data->room + sizeof data->info.Data;
    }
    HANDLE key_ = nullptr;
};

// What the driver serves from its start: the defaults, then the values
// its service key carries.
CameraFilterConfig StartConfig(PCUNICODE_STRING registryPath) {
    CameraFilterConfig config{};
    config.size = sizeof config;
    config.openAnswer = 1;
    config.drawWidth = CAMERA_FILTER_DEFAULT_DRAW_WIDTH;
    config.drawHeight = CAMERA_FILTER_DEFAULT_DRAW_HEIGHT;
    config.frameHoldMs = CAMERA_FILTER_DEFAULT_HOLD_MS;
    config.recordFrames = CAMERA_FILTER_RECORD_DEFAULT_FRAMES;
    ParametersKey parameters(registryPath);
#define READ_DWORD(name, field) parameters.Dword(name, &config.field);
#define READ_PATH(name, field) parameters.Path(name, config.field);
    CAMERA_FILTER_DWORD_PARAMETERS(READ_DWORD)
    CAMERA_FILTER_PATH_PARAMETERS(READ_PATH)
#undef READ_DWORD
#undef READ_PATH
    return config;
}

}  // namespace

extern "C" NTSTATUS WINAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    KeInitializeMutex(&g.lock, 0);
    FindClock();
    UNICODE_STRING device = Name(DEVICE_NAME);
    UNICODE_STRING link = Name(LINK_NAME);
    NTSTATUS status = IoCreateDevice(driver, 0, &device, FILE_DEVICE_UNKNOWN, 0, FALSE, &g.device);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateSymbolicLink(&link, &device);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(g.device);
        return status;
    }
    g.named = true;
    g.device->Flags |= DO_DIRECT_IO;
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = DispatchOther;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->DriverUnload = Unload;
    // Parameters the driver cannot serve (a frames file missing or
    // malformed, a size the buffer cannot carry) fail its start, as a
    // camera that cannot stream does not appear.
    status = Configure(StartConfig(registryPath));
    if (!NT_SUCCESS(status)) {
        Unload(driver);
        return status;
    }
    g.device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
