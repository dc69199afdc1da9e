"""Plain NumPy kernels (NHWC, float32) used to evaluate original networks independently of OpenCV.

These are the reference against which every converted network is checked, so they follow the
operators' definitions literally (explicit padding, windows, half-pixel sampling) rather than any
converter shortcut.
"""

import math

import numpy as np


def pad_nhwc(x, top, bottom, left, right, value=0.0):
    if top == bottom == left == right == 0:
        return x
    return np.pad(x, ((0, 0), (top, bottom), (left, right), (0, 0)), constant_values=value)


def same_pads(size, kernel, stride, dilation=1):
    """TensorFlow SAME padding: (before, after) for one spatial axis."""
    out = math.ceil(size / stride)
    eff = (kernel - 1) * dilation + 1
    total = max((out - 1) * stride + eff - size, 0)
    return total // 2, total - total // 2


def conv2d(x, w, bias, stride=(1, 1), dilation=(1, 1), pads=(0, 0, 0, 0)):
    """x NHWC, w OHWI, pads (top, bottom, left, right)."""
    x = pad_nhwc(x, *pads)
    n, h, wd, c = x.shape
    o, kh, kw, i = w.shape
    assert i == c, (w.shape, x.shape)
    sh, sw = stride
    dh, dw = dilation
    ho = (h - (kh - 1) * dh - 1) // sh + 1
    wo = (wd - (kw - 1) * dw - 1) // sw + 1
    out = np.zeros((n, ho, wo, o), np.float32)
    for a in range(kh):
        for b in range(kw):
            patch = x[:, a * dh:a * dh + (ho - 1) * sh + 1:sh, b * dw:b * dw + (wo - 1) * sw + 1:sw, :]
            out += patch @ w[:, a, b, :].T
    if bias is not None:
        out += bias
    return out


def depthwise_conv2d(x, w, bias, stride=(1, 1), dilation=(1, 1), pads=(0, 0, 0, 0)):
    """x NHWC, w 1HW(C*multiplier): output channel k reads input channel k // multiplier."""
    x = pad_nhwc(x, *pads)
    n, h, wd, c = x.shape
    _, kh, kw, oc = w.shape
    mult = oc // c
    if mult > 1:
        x = np.repeat(x, mult, axis=3)
    sh, sw = stride
    dh, dw = dilation
    ho = (h - (kh - 1) * dh - 1) // sh + 1
    wo = (wd - (kw - 1) * dw - 1) // sw + 1
    out = np.zeros((n, ho, wo, oc), np.float32)
    for a in range(kh):
        for b in range(kw):
            out += x[:, a * dh:a * dh + (ho - 1) * sh + 1:sh, b * dw:b * dw + (wo - 1) * sw + 1:sw, :] * w[0, a, b, :]
    if bias is not None:
        out += bias
    return out


def transpose_conv2d(x, w, bias, stride, out_h, out_w, pad_top, pad_left):
    """Transposed convolution, x NHWC, w OHWI: every input pixel scatters its kernel-sized stamp
    at stride spacing; the window [pad_top, pad_top + out_h) of the full result is kept."""
    n, h, wd, c = x.shape
    o, kh, kw, i = w.shape
    sh, sw = stride
    full = np.zeros((n, (h - 1) * sh + kh, (wd - 1) * sw + kw, o), np.float32)
    for a in range(kh):
        for b in range(kw):
            full[:, a:a + (h - 1) * sh + 1:sh, b:b + (wd - 1) * sw + 1:sw, :] += x @ w[:, a, b, :].T
    out = full[:, pad_top:pad_top + out_h, pad_left:pad_left + out_w, :]
    if bias is not None:
        out = out + bias
    return np.ascontiguousarray(out)


def pool2d(x, kind, kernel, stride, pads=(0, 0, 0, 0), ceil_mode=False):
    """Max or average pooling, NHWC; averages count only the pixels inside the picture."""
    kh, kw = kernel
    sh, sw = stride
    top, bottom, left, right = pads
    n, h, wd, c = x.shape

    def out_size(size, k, s, p0, p1):
        span = size + p0 + p1 - k
        o = (math.ceil(span / s) if ceil_mode else span // s) + 1
        if ceil_mode and (o - 1) * s >= size + p0:
            o -= 1  # the last window must start inside the picture or its leading padding
        return o

    ho = out_size(h, kh, sh, top, bottom)
    wo = out_size(wd, kw, sw, left, right)
    # pad far enough for every window, with -inf for max and zeros (plus a count) for average
    need_b = max((ho - 1) * sh + kh - h - top, 0)
    need_r = max((wo - 1) * sw + kw - wd - left, 0)
    fill = -np.inf if kind == "max" else 0.0
    xp = pad_nhwc(x, top, need_b, left, need_r, fill)
    ones = pad_nhwc(np.ones((1, h, wd, 1), np.float32), top, need_b, left, need_r, 0.0)
    out = np.full((n, ho, wo, c), -np.inf if kind == "max" else 0.0, np.float32)
    count = np.zeros((1, ho, wo, 1), np.float32)
    for a in range(kh):
        for b in range(kw):
            win = xp[:, a:a + (ho - 1) * sh + 1:sh, b:b + (wo - 1) * sw + 1:sw, :]
            if kind == "max":
                np.maximum(out, win, out=out)
            else:
                out += win
                count += ones[:, a:a + (ho - 1) * sh + 1:sh, b:b + (wo - 1) * sw + 1:sw, :]
    if kind != "max":
        out /= count
    return out


def _axis_weights(in_size, out_size, half_pixel, align_corners=False):
    o = np.arange(out_size, dtype=np.float64)
    if align_corners and out_size > 1:
        src = o * (in_size - 1) / (out_size - 1)
    elif half_pixel:
        src = (o + 0.5) * in_size / out_size - 0.5
    else:
        src = o * in_size / out_size
    src = np.clip(src, 0, in_size - 1)
    lo = np.floor(src).astype(np.int64)
    hi = np.minimum(lo + 1, in_size - 1)
    frac = (src - lo).astype(np.float32)
    return lo, hi, frac


def resize_bilinear(x, out_h, out_w, half_pixel=True, align_corners=False):
    """Bilinear resize of NHWC x."""
    n, h, w, c = x.shape
    lo, hi, f = _axis_weights(h, out_h, half_pixel, align_corners)
    x = x[:, lo] * (1 - f)[None, :, None, None] + x[:, hi] * f[None, :, None, None]
    lo, hi, f = _axis_weights(w, out_w, half_pixel, align_corners)
    x = x[:, :, lo] * (1 - f)[None, None, :, None] + x[:, :, hi] * f[None, None, :, None]
    return x.astype(np.float32)


def sigmoid(x):
    return (1.0 / (1.0 + np.exp(-np.clip(x.astype(np.float64), -80, 80)))).astype(np.float32)


# ---- the attention face mesh's custom operators (version 2 of each) --------------------------
# A 4 x 4 matrix M maps a point (x, y) of a crop to (M[0,0] x + M[0,1] y + M[0,3],
# M[1,0] x + M[1,1] y + M[1,3]) of the tensor the crop is taken from; z plays no part.

def _rotation(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, -s], [s, c]])


def landmarks_to_transform_matrix(landmarks, subset, left, right, target_rotation, out_w, out_h,
                                  scale_x, scale_y):
    """The matrix of a crop around landmarks[subset] (rows x, y, z of one picture), turned so the
    line from landmark `left` to landmark `right` lies at `target_rotation`: the subset's extent
    along the turned axes, times (scale_x, scale_y), is spread over an out_w x out_h crop whose
    centre is the extent's centre."""
    pts = np.asarray(landmarks, np.float64)[:, :2]
    dx, dy = pts[right] - pts[left]
    rotation = target_rotation - math.atan2(dy, dx)
    turned = pts[list(subset)] @ _rotation(rotation).T
    low, high = turned.min(axis=0), turned.max(axis=0)
    width, height = high - low
    centre = _rotation(-rotation) @ ((low + high) / 2)
    # centre + R(-rotation) . diag(scale) . (p - crop centre)
    linear = _rotation(-rotation) @ np.diag([scale_x * width / out_w, scale_y * height / out_h])
    m = np.eye(4)
    m[:2, :2] = linear
    m[:2, 3] = centre - linear @ np.array([out_w / 2, out_h / 2])
    return m.astype(np.float32)


def transform_tensor_bilinear(x, matrix, out_h, out_w):
    """Crop of NHWC x (one picture) through `matrix`: output pixel (i, j) samples x at the point
    the matrix gives for the pixel's centre (j + 0.5, i + 0.5), less half a pixel, bilinearly;
    a sample point outside [0, W - 1] x [0, H - 1] gives 0."""
    m = np.asarray(matrix, np.float64).reshape(4, 4)
    _, h, w, _ = x.shape
    jj, ii = np.meshgrid(np.arange(out_w) + 0.5, np.arange(out_h) + 0.5)
    sx = m[0, 0] * jj + m[0, 1] * ii + m[0, 3] - 0.5
    sy = m[1, 0] * jj + m[1, 1] * ii + m[1, 3] - 0.5
    inside = (sx >= 0) & (sx <= w - 1) & (sy >= 0) & (sy <= h - 1)
    x0 = np.floor(np.where(inside, sx, 0)).astype(np.int64)
    y0 = np.floor(np.where(inside, sy, 0)).astype(np.int64)
    fx = (np.where(inside, sx, 0) - x0)[..., None]
    fy = (np.where(inside, sy, 0) - y0)[..., None]
    padded = np.pad(x[0].astype(np.float64), ((0, 1), (0, 1), (0, 0)))  # the far neighbour of
    # a sample on the last row or column weighs nothing
    top = padded[y0, x0] * (1 - fx) + padded[y0, x0 + 1] * fx
    bottom = padded[y0 + 1, x0] * (1 - fx) + padded[y0 + 1, x0 + 1] * fx
    out = top * (1 - fy) + bottom * fy
    out[~inside] = 0
    return out[None].astype(np.float32)


def transform_landmarks(points, matrix):
    """Points [1, n, 2] of a crop mapped through `matrix` to the tensor the crop came from."""
    m = np.asarray(matrix, np.float64).reshape(4, 4)
    p = np.asarray(points, np.float64)
    out = p @ m[:2, :2].T + m[:2, 3]
    return out.astype(np.float32)
