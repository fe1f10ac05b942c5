// The depth parts of simcam's images: depth, its confidence and the surface normals of one scene.

#include "Patterns.h"
#include "Samples.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Ostrel::Simcam {

namespace {

constexpr double s_pi = 3.14159265358979323846;

std::uint8_t toByte(double level) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(level, 0.0, 1.0) * 255.0));
}

/// The scene behind the depth parts: a plane rising from 800 mm at the top to 1200 mm at the
/// bottom, and a hemisphere of radius r in front of it whose centre circles with the frame.
struct Scene {
    double centreX;
    double centreY;
    double radius;
    double planeTop = 800.0;
    double planeRise = 400.0;
    int height;

    explicit Scene(const FrameSetup& setup)
        : centreX(setup.width / 2.0 +
                  setup.width / 4.0 * std::cos(setup.frame * 2.0 * s_pi / 60.0)),
          centreY(setup.height / 2.0 +
                  setup.height / 6.0 * std::sin(setup.frame * 2.0 * s_pi / 60.0)),
          radius(std::max(2.0, std::min(setup.width, setup.height) / 5.0)), height(setup.height) {}

    /// Distance from the bump's centre in radii.
    double reach(double x, double y) const { return std::hypot(x - centreX, y - centreY) / radius; }

    /// The partial derivatives of depth(); on the bump's steep rim they are limited to 50.
    void slope(double x, double y, double& dx, double& dy) const {
        dx = 0.0;
        dy = height > 1 ? planeRise / static_cast<double>(height - 1) : 0.0;
        const double ox = x - centreX;
        const double oy = y - centreY;
        const double inside = radius * radius - ox * ox - oy * oy;
        if (inside > 0.0) {
            // depth = plane - sqrt(radius^2 - ox^2 - oy^2)
            const double root = std::max(std::sqrt(inside), radius / 50.0);
            dx += ox / root;
            dy += oy / root;
        }
    }

    double depth(double x, double y) const {
        const double plane =
            planeTop + planeRise * (height > 1 ? y / static_cast<double>(height - 1) : 0.0);
        const double r = reach(x, y);
        const double bump = r < 1.0 ? std::sqrt(1.0 - r * r) * radius : 0.0;
        return plane - bump;
    }
};

} // namespace

void fillDepth(std::uint8_t* out, const FrameSetup& setup) {
    const Scene scene(setup);
    for (int y = 0; y < setup.height; ++y) {
        for (int x = 0; x < setup.width; ++x) {
            const double millimetres = scene.depth(x, y);
            storeMono16(
                out + (static_cast<std::size_t>(y) * setup.width + x) * 2,
                static_cast<std::uint16_t>(std::lround(std::clamp(millimetres, 0.0, 65535.0))));
        }
    }
}

void fillConfidence(std::uint8_t* out, const FrameSetup& setup) {
    const Scene scene(setup);
    constexpr int border = 4;
    for (int y = 0; y < setup.height; ++y) {
        for (int x = 0; x < setup.width; ++x) {
            std::uint8_t confidence = 240;
            if (x < border || y < border || x >= setup.width - border ||
                y >= setup.height - border) {
                confidence = 96;
            }
            const double r = scene.reach(x, y);
            if (r > 0.9 && r < 1.05) {
                confidence = 32; // steep rim: little light returns
            }
            out[static_cast<std::size_t>(y) * setup.width + x] = confidence;
        }
    }
}

void fillNormals(std::uint8_t* out, const FrameSetup& setup) {
    const Scene scene(setup);
    for (int y = 0; y < setup.height; ++y) {
        for (int x = 0; x < setup.width; ++x) {
            // The normal of the surface z(x, y) is (-dz/dx, -dz/dy, 1), normalised.
            double dx = 0.0;
            double dy = 0.0;
            scene.slope(x, y, dx, dy);
            const double length = std::sqrt(dx * dx + dy * dy + 1.0);
            const std::array<double, 3> normal{-dx / length, -dy / length, 1.0 / length};
            std::uint8_t* pixel = out + (static_cast<std::size_t>(y) * setup.width + x) * 3;
            for (std::size_t c = 0; c < 3; ++c) {
                pixel[c] = toByte((normal[c] + 1.0) / 2.0);
            }
        }
    }
}

} // namespace Ostrel::Simcam
