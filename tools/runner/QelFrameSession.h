#pragma once

// The program's main job seen from its runner: set the published inputs `width`, `height`
// and `time`, fire them, wait for the published output, read `outputImage` in its
// interprocess form and take the pixels from the shared-memory surface it names.
//
// Frames are rendered back to back (FrameSession::start, take and renderFrames): the set and
// the fire of frame k + 1 go out right behind the read of frame k's image (request 18), which
// the program answers first, so the program draws frame k + 1 while this process encodes
// frame k straight from its surface (PngExport) and signals it as soon as its pixels are
// taken. The program's pool reuses a surface that was not signalled after a second, or when
// it holds eight: before each next image is asked for, fewer than PngExport::kMostUnread
// surfaces wait unread, none for half a second.

#include "tools/runner/QelRunner.h"
#include "tools/runner/QelSurfaceImage.h"

#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qel::runner {

// The program under a runner, ready for frames: telemetry is subscribed to (published
// outputs always come), and the heartbeat slowed down.
class FrameSession {
public:
    // Starts the program; throws std::runtime_error when it can't, or when it does not
    // answer.
    explicit FrameSession(Runner::Options options);
    // The program of a runner of the caller's, which outlives the session: waits until it
    // answers, and throws std::runtime_error when it does not (the runner is left as it is,
    // with the program's log).
    explicit FrameSession(Runner &runner);

    struct Inputs {
        int64_t width;
        int64_t height;
        double time;
    };

    // One frame into `frame`: sets the three published inputs, fires them, and reads the
    // image once the published output has come. False, with the reason, when a request gets
    // no reply, the output does not come within `seconds`, or there is no image.
    bool render(const Inputs &inputs, Frame &frame, std::string &error, double seconds = 10);

    // The steps of a frame, for callers that look at each.
    bool set(const Inputs &inputs, double seconds = 10);
    bool fire(double seconds = 10);
    // The summary of the published output that came after the last fire.
    std::optional<std::string> waitForOutput(double seconds = 10);
    // `outputImage` in its interprocess form (request 18).
    std::optional<std::string> readOutput(double seconds = 10);

    // Frames back to back: start() sends the first frame's set and fire; each take() waits
    // for the image of the frame started last, asks for it (request 18) and, with `next`, sends
    // the set and fire of the frame after it right behind, so that the program draws that
    // frame while the caller reads this one's surface. Its result is the surface the image is
    // on, opened; nothing, with the reason, when a request gets no reply, the output does not
    // come within `seconds`, or there is no image. The replies of a frame's set and fire are
    // collected by the take() of that frame.
    // `beforeRead`, when given, is called once the output has come, before the image is asked
    // for.
    bool start(const Inputs &first, std::string &error);
    std::optional<SurfaceImage> take(const Inputs *next, std::string &error, double seconds = 10,
                                     const std::function<void()> &beforeRead = {});

    // A frame's image as renderFrames() hands it over.
    struct Taken {
        uint64_t index;
        Inputs inputs;
        std::chrono::steady_clock::time_point started;  // when its set and fire went out
        SurfaceImage &image;
    };
    // Frames 0 to count - 1 back to back (start, then take() for each), frame i with the
    // inputs inputsOf(i): `onImage` takes each frame's pixels while the program draws the next
    // one, and returns false, with the reason in `error`, to stop; `beforeRead`, when given, is
    // called before each image is asked for. False with the reason ("frame N: ...") when a
    // frame can't be had or `onImage` stopped.
    bool renderFrames(uint64_t count, const std::function<Inputs(uint64_t)> &inputsOf,
                      const std::function<bool(const Taken &, std::string &error)> &onImage, std::string &error,
                      double seconds = 10, const std::function<void()> &beforeRead = {});

    // Ends the program, every wait bounded, unless the runner's waits are cancelled (then how it
    // ended, if it has). A program that answers is stopped as a runner does: request 0 (with
    // kStopSeconds for the program's own forced quit), whose reply is waited for at most
    // kStopReplySeconds, then its end for at most kEndSeconds. One that let a wait of this
    // session's run out, or does not answer request 0, is not asked (again): it is sent SIGTERM,
    // and SIGKILL after kGraceSeconds. A program killed with SIGKILL is waited for at most
    // ChildProcess::kKillSeconds more. (The client stretches each wait by waitScale().)
    ProgramExit stop();
    static constexpr int kStopSeconds = 5;
    static constexpr double kStopReplySeconds = 6;
    static constexpr double kEndSeconds = 5;
    static constexpr double kGraceSeconds = 2;

    Runner &runner() { return program; }

    // How long the image of a frame of `pixels` pixels is waited for, and each reply that
    // comes with it: kBaseSeconds, and a second more for every kPixelsPerSecond pixels, in
    // tenths of a second (10.1 s at 640x360, 10.6 s at 1920x1080, 77.2 s at 16384x16384): the
    // program draws the frame, then copies it onto a surface. The client stretches it by
    // waitScale().
    static double secondsFor(uint64_t pixels);
    static constexpr double kBaseSeconds = 10;
    static constexpr double kPixelsPerSecond = 4e6;

private:
    // Waits until the program sends telemetry, then slows its heartbeat.
    void awaitProgram();

    // Sends the frame's set and fire back to back.
    bool startFrame(const Inputs &inputs);
    // Waits for the published output of the frame started last; the reason when it does not
    // come.
    bool awaitImage(std::string &error, double seconds);

    // A wait for the program ran out while it ran (not cancelled): from then on it is taken
    // for a program that does not answer.
    void noteFailedWait();

    std::unique_ptr<Runner> owned;  // when the session started the program itself
    Runner &program;
    std::chrono::steady_clock::time_point startTime;
    bool unanswered = false;  // a wait ran out: see stop()
};

}  // namespace qel::runner
