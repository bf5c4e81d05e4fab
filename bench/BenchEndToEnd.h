// The whole frame loop through the staged programs: the driver stand-in
// serving one prepared frame without pacing, the host running the plug-in
// (under the C library's default heap policy), the control tool setting it
// up to process every frame. The driver and the host each get a core of
// their own.
#pragma once

#include <string>

namespace bench {

struct EndToEndCase {
    std::string stageDir;    // smartcam-driverd, smartcam-host, smartcamctl
    std::string effectsDir;  // the pass-through effect libraries
    std::string workDir;     // private run and state folders go here
    std::string format;      // "mjpeg" or "yuy2"
    std::string size;        // "WxH"
    std::string sourceFile;  // a picture the driver prepares once
    std::string backgroundFile;  // the user's background picture or video; empty: preset 1
    int warmupSeconds = 2;   // stats lines skipped before measuring
    int hostCpu = -1;        // cores the two processes are pinned to (-1: as this thread)
    int driverCpu = -1;
    int seconds = 5;         // stats lines measured
};

struct EndToEndResult {
    bool ok = false;
    std::string error;
    double fps = 0.0;          // processed frames a second, mean over the measured lines
    double rttMs = 0.0;        // median request-to-request time, mean of the lines
    double frames = 0.0;       // processed frames in the measured window
    double hostCpu = 0.0;      // share of one core the host used in the window
    double driverCpu = 0.0;    // the same for the driver stand-in
    double hostMinorFaultsPerFrame = 0.0;  // pages the host had to get from the system, per frame
    double hostMajorFaults = 0.0;
    double hostVoluntarySwitchesPerFrame = 0.0;
};

EndToEndResult RunEndToEnd(const EndToEndCase& c);

}  // namespace bench
