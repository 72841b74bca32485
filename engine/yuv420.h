#ifndef FC_ENGINE_YUV420_H
#define FC_ENGINE_YUV420_H

#include "fc_export.h"

// Planar YUV 4:2:0 frame of w x h pixels: Y (w*h), then U and V, each
// cw x ch with cw = (w+1)/2, ch = (h+1)/2. Colours are computed in double
// precision (R = Y + 1.370705 v, G = Y - 0.698001 v - 0.337633 u,
// B = Y + 1.732446 u), truncated toward zero and clamped to 0..255.
// The caller allocates every buffer; nothing is checked. With w <= 0 or
// h <= 0 nothing is written.

/// Converts a frame into three planes of w x h bytes: blue, green, red.
FC_EXPORT void yuv420_to_bgr(unsigned char* frame, unsigned char* blue, unsigned char* green,
                             unsigned char* red, int width, int height);

/// Converts a frame into interleaved B, G, R bytes (w x h x 3, no row gap).
FC_EXPORT void yuv420_to_bgr24(unsigned char* frame, int width, int height, unsigned char* out);

#endif  // FC_ENGINE_YUV420_H
