// kxview's steps for one displayed frame, timed apart: the histogram and the
// percentiles (analyse), the picture of the view (renderView), its painting
// into a window-sized surface, and the whole frame drawn as a snapshot is.
//
// Frames of 2048 x 2048 Mono16 by default: the simulated camera's own image
// (aravis's fake camera fills it) and a smooth ramp of 12 bits with noise in
// the low bits, as a sensor gives. The view is a window's image area (1100 x
// 800 by default) fitting the frame. Each figure is the median of the rounds, ms.
// Usage: viewerRenderBench [rounds, default 50] [width] [height] [view width] [view height]
#include <arv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "frameRenderer.h"

using namespace kxview;

namespace {

using Clock = std::chrono::steady_clock;

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::shared_ptr<uint16_t[]> cameraImage(int width, int height)
{
    std::shared_ptr<uint16_t[]> samples(new uint16_t[static_cast<size_t>(width) * height]);
    ArvFakeCamera *fake = arv_fake_camera_new("RENDERBENCH");
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_WIDTH, static_cast<guint32>(width));
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_HEIGHT, static_cast<guint32>(height));
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, ARV_PIXEL_FORMAT_MONO_16);
    ArvBuffer *buffer = arv_buffer_new(static_cast<size_t>(width) * height * 2, samples.get());
    guint32 packetSize = 0;
    arv_fake_camera_fill_buffer(fake, buffer, &packetSize);
    g_object_unref(buffer);
    g_object_unref(fake);
    return samples;
}

std::shared_ptr<uint16_t[]> sensorImage(int width, int height)
{
    std::shared_ptr<uint16_t[]> samples(new uint16_t[static_cast<size_t>(width) * height]);
    unsigned noise = 12345;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            noise = noise * 1103515245u + 12345u;
            samples[static_cast<size_t>(y) * width + x] =
                static_cast<uint16_t>(4095.0 * (x + y) / (width + height) + (noise >> 28));
        }
    return samples;
}

} // namespace

int main(int argc, char **argv)
{
    // Painting needs no screen: the offscreen platform unless one is chosen.
    if (!getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(atoi(argv[1]), 1) : 50;
    const int width = argc > 2 ? atoi(argv[2]) : 2048, height = argc > 3 ? atoi(argv[3]) : 2048;
    const QSize viewSize(argc > 4 ? atoi(argv[4]) : 1100, argc > 5 ? atoi(argv[5]) : 800);
    const double zoom = std::min(viewSize.width() / double(width), viewSize.height() / double(height));
    const QPointF origin((viewSize.width() - width * zoom) / 2, (viewSize.height() - height * zoom) / 2);
    printf("kxview drawing steps (%dx%d Mono16, view %dx%d at zoom %.3f, median of %d rounds, ms)\n", width,
           height, viewSize.width(), viewSize.height(), zoom, rounds);
    printf("  %-8s %9s %11s %11s %9s %9s %11s\n", "frame", "analyse", "percentiles", "renderView", "paint",
           "per frame", "snapshot");
    for (int content = 0; content < 2; content++) {
        Frame frame;
        frame.width = width;
        frame.height = height;
        frame.type = SampleType::UInt16;
        frame.samples = content == 0 ? cameraImage(width, height) : sensorImage(width, height);
        FrameRenderer renderer;
        QImage view, whole, surface(viewSize, QImage::Format_RGB32);
        std::vector<double> analyse, percentiles, render, paint, snapshot;
        auto since = [](Clock::time_point t0) {
            return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        };
        for (int round = 0; round < rounds; round++) {
            auto t0 = Clock::now();
            renderer.analyse(frame);
            analyse.push_back(since(t0));
            t0 = Clock::now();
            const Levels levels = renderer.percentileLevels(0.5, 0.5);
            percentiles.push_back(since(t0));
            t0 = Clock::now();
            renderer.renderView(frame, levels, ColourMap::Grey, false, viewSize, origin, zoom,
                                qRgb(48, 48, 48), &view);
            render.push_back(since(t0));
            t0 = Clock::now();
            {
                QPainter painter(&surface);
                painter.drawImage(QPointF(0, 0), view);
            }
            paint.push_back(since(t0));
            if (round < 5) {
                t0 = Clock::now();
                renderer.render(frame, levels, ColourMap::Grey, false, &whole);
                snapshot.push_back(since(t0));
            }
        }
        const double a = medianOf(analyse), p = medianOf(percentiles), r = medianOf(render),
                     d = medianOf(paint);
        printf("  %-8s %9.2f %11.2f %11.2f %9.2f %9.2f %11.2f\n", content == 0 ? "camera" : "sensor", a, p, r,
               d, a + p + r + d, medianOf(snapshot));
    }
    return 0;
}
