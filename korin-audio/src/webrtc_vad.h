// The WebRTC voice-activity detector as libwebrtc-audio-processing exports it; the
// distribution ships no header for these five functions.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
typedef struct WebRtcVadInst VadInst;
VadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst* handle);
int WebRtcVad_Init(VadInst* handle);
int WebRtcVad_set_mode(VadInst* handle, int mode);
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
}
