#!/usr/bin/python3
"""Build the full-resolution reference person masks the segmentation quality
tests compare against.

Usage:
    make_reference_masks.py [--model ONNX] [--out-dir DIR] [--review-dir DIR]

For each picture the converted segmentation model is run at several scales,
each also mirrored; the probability maps are upsampled to the picture's size
and averaged. Scales only go down from "fills the model input": the model
needs to see the whole person, and crops of a larger picture (tried) give
confidently wrong answers, such as a whole suit called background. The edges are then refined with cv2.grabCut, seeded with the
confidently-inside and confidently-outside parts of that map; the uncertain
band around the outline is left for grabCut to decide.

Writes <name>_mask.png (8-bit, 0 or 255, the picture's size) per picture and
an overlay per picture for review by eye.

Held objects count as person: the helmet the astronaut holds against her body
is kept in her mask (the model sees it that way too, and a replaced background
should not cut a hole where she holds it).
"""

import argparse
import os
import tempfile
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

# Per picture: name, file, and polygons (x, y) checked by eye: background the
# model calls person (flag stripes the colour of the suit or shirt, the wall
# by a shoulder), and person the model is unsure of (the lower half of the
# dark helmet visor, which it half merges with the black table behind). They
# are kept clear of the outline; grabCut decides the last pixels up to it.
_HELMET = [tuple(int(v) for v in p) for p in cv2.ellipse2Poly((388, 459), (92, 92), 0, 0, 360, 5)]
PICTURES = [
    ("astronaut", os.path.join(ROOT, "assets", "people", "astronaut.png"), [
        [(0, 385), (14, 385), (14, 512), (0, 512)],          # flag, lower left
        [(364, 284), (380, 284), (380, 345), (371, 345)],    # wall by the right shoulder
    ], [_HELMET]),
    ("grace_hopper", os.path.join(ROOT, "assets", "people", "grace_hopper.jpg"), [
        [(0, 392), (24, 392), (6, 600), (0, 600)],           # flag, lower left
    ], []),
]

MODEL_SIZE = 256            # square model: 256x256 in, 256x256 out
SCALES = (1.0, 0.85, 0.7)  # longer picture side, in model widths
SURE_FG, SURE_BG = 0.85, 0.15   # probabilities treated as certain seeds
SEED_MARGIN = 6             # pixels kept uncertain around the 0.5 outline
BAND = 10                   # half-width of the band grabCut may relabel


def _window_weight(n):
    """Raised-cosine weight that never reaches zero, so tiles blend without
    seams and every pixel keeps some weight even at a picture edge."""
    t = (np.arange(n, dtype=np.float64) + 0.5) / n
    w = 0.1 + 0.9 * np.sin(np.pi * t) ** 2
    return np.outer(w, w)


def _run(net, rgb_tile):
    """Model probability for one 256x256 RGB float tile in [0,1]."""
    blob = rgb_tile.transpose(2, 0, 1)[None].astype(np.float32)
    net.setInput(blob, "input")
    return net.forward("mask")[0, 0].astype(np.float64)


def _positions(length, tile):
    if length <= tile:
        return [0]
    n = int(np.ceil((length - tile) / (tile / 2))) + 1
    return [int(round(v)) for v in np.linspace(0, length - tile, n)]


def probability_at_scale(net, rgb, scale):
    """Probability map at the picture's resolution, the picture first resized
    so that its longer side spans `scale` model widths."""
    H, W = rgb.shape[:2]
    f = scale * MODEL_SIZE / max(H, W)
    h, w = max(1, int(round(H * f))), max(1, int(round(W * f)))
    small = cv2.resize(rgb, (w, h), interpolation=cv2.INTER_AREA)
    # Letterbox to at least one model input; padding is black, as a camera
    # frame's letterbox would be.
    ph, pw = max(h, MODEL_SIZE), max(w, MODEL_SIZE)
    top, left = (ph - h) // 2, (pw - w) // 2
    canvas = np.zeros((ph, pw, 3), np.float32)
    canvas[top:top + h, left:left + w] = small
    acc = np.zeros((ph, pw))
    wsum = np.zeros((ph, pw))
    weight = _window_weight(MODEL_SIZE)
    for y in _positions(ph, MODEL_SIZE):
        for x in _positions(pw, MODEL_SIZE):
            p = _run(net, canvas[y:y + MODEL_SIZE, x:x + MODEL_SIZE])
            acc[y:y + MODEL_SIZE, x:x + MODEL_SIZE] += p * weight
            wsum[y:y + MODEL_SIZE, x:x + MODEL_SIZE] += weight
    prob = (acc / wsum)[top:top + h, left:left + w]
    return cv2.resize(prob.astype(np.float32), (W, H), interpolation=cv2.INTER_LINEAR)


def probability(net, bgr):
    rgb = cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB).astype(np.float32) / 255.0
    maps = []
    for s in SCALES:
        maps.append(probability_at_scale(net, rgb, s))
        maps.append(probability_at_scale(net, rgb[:, ::-1].copy(), s)[:, ::-1])
    return np.mean(maps, axis=0)


def refine(bgr, prob, background_fixes, person_fixes):
    """grabCut over a band along the model's outline; everything farther
    from the outline keeps the model's answer, and confident pixels stay
    fixed even inside the band. Interior areas the model is merely unsure
    about (a white strap, the dark visor) are not handed to grabCut: its
    global colour models cannot tell them from white or black background."""
    inside = prob >= 0.5
    ins8 = inside.astype(np.uint8)
    d_in = cv2.distanceTransform(ins8, cv2.DIST_L2, 3)
    d_out = cv2.distanceTransform(1 - ins8, cv2.DIST_L2, 3)
    band = np.where(inside, d_in, d_out) <= BAND
    gc = np.where(inside, cv2.GC_FGD, cv2.GC_BGD).astype(np.uint8)
    gc[band & inside] = cv2.GC_PR_FGD
    gc[band & ~inside] = cv2.GC_PR_BGD
    gc[band & (prob >= SURE_FG) & (d_in > SEED_MARGIN)] = cv2.GC_FGD
    gc[band & (prob <= SURE_BG) & (d_out > SEED_MARGIN)] = cv2.GC_BGD
    for polys, sure, other, unsure in ((background_fixes, cv2.GC_BGD, cv2.GC_FGD, cv2.GC_PR_FGD),
                                       (person_fixes, cv2.GC_FGD, cv2.GC_BGD, cv2.GC_PR_BGD)):
        for poly in polys:
            fix = np.zeros_like(ins8)
            cv2.fillPoly(fix, [np.array(poly, np.int32)], 1)
            gc[fix.astype(bool)] = sure
            # Let grabCut place the edge between the fix and the other side.
            ring = cv2.dilate(fix, np.ones((2 * BAND + 1,) * 2, np.uint8)).astype(bool)
            gc[ring & ~fix.astype(bool) & (gc == other)] = unsure
    bgd = np.zeros((1, 65), np.float64)
    fgd = np.zeros((1, 65), np.float64)
    cv2.setRNGSeed(1)
    cv2.grabCut(bgr, gc, None, bgd, fgd, 8, cv2.GC_INIT_WITH_MASK)
    fg = ((gc == cv2.GC_FGD) | (gc == cv2.GC_PR_FGD)).astype(np.uint8)
    return _clean(fg)


def _clean(fg):
    """Keep the components that touch the model's confident core, fill
    enclosed holes, and smooth single-pixel ragged edges."""
    n, labels, stats, _ = cv2.connectedComponentsWithStats(fg, connectivity=8)
    if n > 1:
        largest = 1 + int(np.argmax(stats[1:, cv2.CC_STAT_AREA]))
        keep = np.zeros(n, bool)
        keep[largest] = True
        # Other pieces survive only if they are substantial (a separate hand,
        # say), not specks grabCut picked up in the background.
        keep[1:] |= stats[1:, cv2.CC_STAT_AREA] >= 0.01 * fg.size
        fg = keep[labels].astype(np.uint8)
    # Fill holes: background not reachable from the picture border.
    inv = (1 - fg).astype(np.uint8)
    n, labels = cv2.connectedComponents(inv, connectivity=4)
    border = set(np.unique(np.concatenate(
        [labels[0], labels[-1], labels[:, 0], labels[:, -1]])).tolist())
    holes = np.isin(labels, [i for i in range(1, n) if i not in border])
    fg[holes] = 1
    k = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (3, 3))
    fg = cv2.morphologyEx(fg, cv2.MORPH_OPEN, k)
    fg = cv2.morphologyEx(fg, cv2.MORPH_CLOSE, k)
    return fg * 255


def overlay(bgr, mask):
    out = bgr.astype(np.float32)
    fg = mask > 0
    out[~fg] *= 0.35
    out[fg] = out[fg] * 0.7 + np.array([0, 255, 0], np.float32) * 0.3
    contours, _ = cv2.findContours((mask > 0).astype(np.uint8), cv2.RETR_EXTERNAL,
                                   cv2.CHAIN_APPROX_NONE)
    out = out.astype(np.uint8)
    cv2.drawContours(out, contours, -1, (0, 0, 255), 1)
    return out


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--model", default=os.path.join(
        ROOT, "effects-libs", "models", "selfie_segmentation.onnx"))
    ap.add_argument("--out-dir", default=os.path.join(ROOT, "tests", "effects-libs", "fixtures"))
    ap.add_argument("--review-dir", default=os.path.join(tempfile.gettempdir(), "smartcam-mask-review"))
    args = ap.parse_args(argv[1:])

    cv2.setNumThreads(1)
    net = cv2.dnn.readNetFromONNX(args.model)
    os.makedirs(args.out_dir, exist_ok=True)
    os.makedirs(args.review_dir, exist_ok=True)
    for name, path, bg_fixes, fg_fixes in PICTURES:
        bgr = cv2.imread(path, cv2.IMREAD_COLOR)
        if bgr is None:
            sys.stderr.write("cannot read %s\n" % path)
            return 1
        prob = probability(net, bgr)
        mask = refine(bgr, prob, bg_fixes, fg_fixes)
        model_only = (prob >= 0.5)
        agree = float(np.mean((mask > 0) == model_only))
        out = os.path.join(args.out_dir, "%s_mask.png" % name)
        cv2.imwrite(out, mask.astype(np.uint8))
        cv2.imwrite(os.path.join(args.review_dir, "%s_reference_overlay.png" % name),
                    overlay(bgr, mask))
        cv2.imwrite(os.path.join(args.review_dir, "%s_probability.png" % name),
                    np.clip(prob * 255 + 0.5, 0, 255).astype(np.uint8))
        print("%s: %dx%d, person %.1f%%, agrees with thresholded map on %.2f%% -> %s"
              % (name, bgr.shape[1], bgr.shape[0], 100 * float(np.mean(mask > 0)),
                 100 * agree, out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
