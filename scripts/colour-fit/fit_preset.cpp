// What raw R/G and B/G ratio of a grey card makes a preset neutral through the driver.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "host/library_loop.h"
#include "sim/sensor_model.h"

// I420 layout: a w×h Y plane, then the U and V planes of (w/2)×(h/2) each. The averages of both
// chroma planes are returned.
static void Chroma(host::LibraryLoop& loop, double* u, double* v) {
    const auto out = loop.Output();
    const ULONG w = loop.OutWidth(), h = loop.OutHeight();
    const UCHAR* U = out.data() + w * h;
    const UCHAR* V = U + (w / 2) * (h / 2);
    double su = 0, sv = 0; long n = 0;
    for (ULONG i = 0; i < (w / 2) * (h / 2); ++i, ++n) { su += U[i]; sv += V[i]; }
    *u = su / n; *v = sv / n;
}

int main(int argc, char** argv) {
    // Arguments: sensor kind, colour temperature and preset number, then optional lux (default
    // 400). A fifth argument switches the lamp to fluorescent with that green excess.
    const auto kind = *sim::ParseSensorKind(argv[1]);
    const double cct = atof(argv[2]);
    const ULONG preset = strtoul(argv[3], nullptr, 10);
    const double lux = argc > 4 ? atof(argv[4]) : 400;
    sim::SceneConfig scene;
    scene.kind = sim::SceneKind::Flat;
    scene.lux = lux;
    scene.colourTemperature = cct;
    if (argc > 5) { scene.lamp = sim::LampKind::Fluorescent; scene.greenExcess = atof(argv[5]); }
    host::LibraryLoop loop({.sensor = kind, .speed = platform::usb::LinkSpeed::High, .scene = scene});
    // Custom control 0 is taken off automatic and set to the preset number.
    loop.controls.custom[0].AutoFg = 0;
    loop.controls.custom[0].CurVal = static_cast<LONG>(preset);
    if (!loop.Initialize() || !loop.Start(host::kFormatI420, 640, 480, 2, 30, 1024)) { puts("start failed"); return 1; }
    // The first chroma reading, printed as "now", is the preset's output on the unmodified scene
    // after 100 steps.
    for (int f = 0; f < 100; ++f) loop.Step();
    double u0, v0; Chroma(loop, &u0, &v0);
    loop.RenderRaw();
    std::vector<uint8_t> raw(loop.Raw().begin(), loop.Raw().end());
    const ULONG W = loop.Context()->Config->SensorWidth + 8, H = loop.Context()->Config->SensorHeight + 4;
    // A raw size other than W×H plus the 2 leading bytes is only printed; the fit goes on.
    if (W * H + 2 != raw.size()) { printf("size %zu vs %lu x %lu\n", raw.size(), (unsigned long)W, (unsigned long)H); }
    const double b = sim::Family(kind).blackLevel;
    // Sample channels: on odd rows even x is 1 and odd x is 0; on even rows even x is 2 and odd x
    // is 1. Channel 1 is the divisor of both printed ratios.
    auto chan = [&](size_t i) { const size_t x = i % W, y = i / W; return (y & 1) ? ((x & 1) ? 0 : 1) : ((x & 1) ? 1 : 2); };
    double sum[3] = {0, 0, 0}; long cnt[3] = {0, 0, 0};
    // Per-channel means with the black level subtracted; raw data starts 2 bytes into the buffer.
    for (size_t i = 0; i < raw.size() - 2; ++i) { int c = chan(i); sum[c] += raw[i + 2] - b; cnt[c]++; }
    double m[3]; for (int c = 0; c < 3; ++c) m[c] = sum[c] / cnt[c];
    // Scales channels 0 and 2 around the black level by kr and kb, rounding and clamping to
    // 0..255, then runs the driver on the result and reads the output chroma.
    auto trial = [&](double kr, double kb, double* u, double* v) {
        std::vector<uint8_t> r = raw;
        for (size_t i = 0; i < r.size() - 2; ++i) {
            int c = chan(i); if (c == 1) continue;
            double k = c == 0 ? kr : kb;
            double x = b + (raw[i + 2] - b) * k;
            r[i + 2] = static_cast<uint8_t>(x <= 0 ? 0 : x >= 255 ? 255 : (int)(x + 0.5));
        }
        loop.SetRaw(r); loop.Process();
        loop.SetRaw(r); loop.Process();
        Chroma(loop, u, v);
    };
    double kr = 1, kb = 1, u, v;
    // Newton iteration, at most 6 steps, stopping once both averages are within 0.15 of the
    // neutral 128.
    for (int it = 0; it < 6; ++it) {
        trial(kr, kb, &u, &v);
        if (std::abs(u - 128) < 0.15 && std::abs(v - 128) < 0.15) break;
        const double d = 0.04;
        double ur, vr, ub, vb;
        trial(kr * (1 + d), kb, &ur, &vr);
        trial(kr, kb * (1 + d), &ub, &vb);
        // J = d(u,v)/d(ln kr, ln kb)
        double a = (ur - u) / d, c = (vr - v) / d, bb = (ub - u) / d, dd = (vb - v) / d;
        double det = a * dd - bb * c;
        double eu = 128 - u, ev = 128 - v;
        // Cramer's rule solves J·x = (128−u, 128−v). Example: a=0, bb=30, c=20, dd=0 and u=125,
        // v=128 give det −600, xr 0 and xb 0.1, so kb grows by e^0.1 ≈ 1.105.
        double xr = (dd * eu - bb * ev) / det, xb = (-c * eu + a * ev) / det;
        kr *= std::exp(xr); kb *= std::exp(xb);
    }
    trial(kr, kb, &u, &v);
    // The needed raw ratios are the measured ratios scaled by the fitted kr and kb; "check" is the
    // chroma at the final factors.
    printf("%s %g %lu levelG %.1f rawRG %.4f rawBG %.4f | now U %.1f V %.1f | need RG %.4f BG %.4f (k %.4f %.4f) check U %.2f V %.2f\n",
           argv[1], cct, (unsigned long)preset, m[1], m[0] / m[1], m[2] / m[1], u0, v0, kr * m[0] / m[1], kb * m[2] / m[1], kr, kb, u, v);
    return 0;
}
