#!/usr/bin/env bash
# The main job: an application captures a few seconds of video from the virtual camera through
# the whole stack (emulated bus, framework, camera minidriver, image library) and writes a .y4m
# and PNG pictures; then the layers on their own: a raw frame developed by the image library,
# the bus streaming, and the bridge protocol traced on the bus.
set -euo pipefail
build=${1:-build}
out=${OUT:-out}
mkdir -p "$out"
tool="$build/tools/tarnocam"

step() { printf '\n== %s\n' "$*"; }

step "the whole stack: 4 seconds of OV7670 video, 640x480 I420, from the virtual camera to an application"
"$tool" capture --sensor ov7670 --size 640x480 --format i420 --seconds 4 -o "$out/capture.y4m" --png-every 8

step "virtual camera: descriptors"
"$tool" sim info

step "virtual camera: one raw OV7670 frame of the test chart"
"$tool" sim frame --sensor ov7670 --size 640x480 --lux 400 --cct 5000 -o "$out/raw-640x480.pgm"

step "image library: develop it (edge-directed demosaic, colour matrix, sharpening)"
"$tool" demosaic "$out/raw-640x480.pgm" "$out/frame.y4m" --format i420 --sharpness 64
"$tool" demosaic "$out/raw-640x480.pgm" "$out/frame.png" --sharpness 64
for effect in sepia sketch relief negative; do
  "$tool" demosaic "$out/raw-640x480.pgm" "$out/effect-$effect.png" --effect "$effect"
done
"$tool" demosaic "$out/raw-640x480.pgm" "$out/zoom.png" --zoom 512
"$tool" demosaic "$out/raw-640x480.pgm" "$out/frame-352x288.png" --out-size 352x288 --half demosaic 2>/dev/null ||
  "$tool" demosaic "$out/raw-640x480.pgm" "$out/frame-352x288.png" --out-size 352x288

step "kernels agree byte for byte across the three implementations"
for cpu in 0 1 2; do
  "$tool" demosaic "$out/raw-640x480.pgm" "$out/cpu$cpu.yuv" --cpu "$cpu"
done
cmp "$out/cpu0.yuv" "$out/cpu1.yuv" && cmp "$out/cpu0.yuv" "$out/cpu2.yuv" && echo "identical"

step "emulated USB bus: the camera streams 1280x1024 at high speed"
"$tool" sim stream --sensor ov9650 --size 1280x1024 --seconds 2

step "bridge protocol: a sensor register write through the framework, traced on the bus"
"$tool" reg --trace sensor-write 0x42 0x11 0x80

printf '\nPictures in %s/: capture.y4m and capture-*.png (what the application received), frame.png,\n' "$out"
printf 'frame.y4m (ffplay/mpv), effect-*.png, zoom.png\n'
