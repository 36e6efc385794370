// The SDL audio device both sound interfaces play through, and the test switches.
#include <cstring>
#include <mutex>
#include <string>

#include "platform/audio/QvAudioInternal.h"

namespace {
std::mutex g_optionsLock;
QvAudioTestOptions g_options;
std::string g_failStep;
// Kept apart from g_options so that taking it leaves the other switches as the test set them.
bool g_misalignPending;
QvAudioStreamCounters g_counters;
}  // namespace

// An earlier device is closed first, so the object can be reopened. SDL opens devices paused: fill
// is not called until Pause(false).
bool QvSdlOutput::Open(int rate, int channels, SDL_AudioFormat format, int chunkFrames, Fill fill, void* user) {
    Close();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    SDL_AudioSpec wanted{};
    wanted.freq = rate;
    wanted.format = format;
    wanted.channels = static_cast<Uint8>(channels);
    wanted.samples = static_cast<Uint16>(chunkFrames);
    wanted.callback = fill;
    wanted.userdata = user;
    SDL_AudioSpec obtained{};
    // With no allowed changes SDL converts to the wanted format itself, so the obtained one needs
    // no check.
    m_device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (m_device == 0) {
        // Gives back the reference SDL_InitSubSystem took; Close would return early, as m_device
        // is 0.
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    return true;
}

void QvSdlOutput::Close() {
    if (!m_device) return;
    SDL_CloseAudioDevice(m_device);  // waits for a running callback to return
    m_device = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void QvSdlOutput::Pause(bool paused) {
    if (m_device) SDL_PauseAudioDevice(m_device, paused ? 1 : 0);
}

void QvAudioSetTestOptions(const QvAudioTestOptions* options) {
    std::lock_guard<std::mutex> guard(g_optionsLock);
    g_options = options ? *options : QvAudioTestOptions{};
    // Copies the text and points the option at the copy, so the caller's string may go after this
    // call.
    g_failStep = g_options.failStep ? g_options.failStep : "";
    g_options.failStep = g_failStep.c_str();
    g_misalignPending = g_options.misalignFirstInitialize != 0;
}

bool QvAudioTakeMisalign() {
    std::lock_guard<std::mutex> guard(g_optionsLock);
    bool pending = g_misalignPending;
    // Read and cleared under one lock, so a single caller gets true per setting.
    g_misalignPending = false;
    return pending;
}

const QvAudioTestOptions& QvAudioOptions() { return g_options; }

bool QvAudioStepFails(const char* step) {
    std::lock_guard<std::mutex> guard(g_optionsLock);
    // Unlike the misalignment switch this is not used up: the named step keeps failing until the
    // options are replaced.
    return !g_failStep.empty() && g_failStep == step;
}

QvAudioStreamCounters& QvAudioCounters() { return g_counters; }

void QvAudioGetStreamStats(QvAudioStreamStats* stats) {
    if (!stats) return;
    stats->framesPlayed = g_counters.framesPlayed.load();
    stats->starvedCalls = g_counters.starvedCalls.load();
    stats->framesWritten = g_counters.framesWritten.load();
}
