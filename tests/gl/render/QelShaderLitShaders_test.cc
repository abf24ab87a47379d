// The lit shaders drawn on the shared cube, read back face by face.

#include "tests/gl/render/RenderTestSupport.h"

#include "type/QelMesh.h"

#include <gtest/gtest.h>

#include <math.h>

#include <array>
#include <functional>

using namespace rendertest;

namespace {

const int kSide = 128;

using Vector = std::array<double, 3>;

// The cube turned by -30 degrees about x, then by 45 degrees about y: its front (+z), bottom
// (-y) and left (-x) faces face the viewer. The light of the lighting include comes from above
// left of the viewer, (-0.3, 0.5, 1): the left face turns towards it (normal · light 0.79), the
// bottom face away from it (-0.16).
struct Turn {
    double m[3][3];
    Turn()
    {
        const double a = -30 * M_PI / 180, b = 45 * M_PI / 180;
        const double x[3][3] = {{1, 0, 0}, {0, cos(a), -sin(a)}, {0, sin(a), cos(a)}};
        const double y[3][3] = {{cos(b), 0, sin(b)}, {0, 1, 0}, {-sin(b), 0, cos(b)}};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                m[i][j] = 0;
                for (int k = 0; k < 3; ++k)
                    m[i][j] += y[i][k] * x[k][j];
            }
    }
    Vector operator*(const Vector &v) const
    {
        Vector r{};
        for (int i = 0; i < 3; ++i)
            r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
        return r;
    }
    std::array<float, 16> columnMajor() const
    {
        std::array<float, 16> c{};
        for (int col = 0; col < 3; ++col)
            for (int row = 0; row < 3; ++row)
                c[(size_t)(col * 4 + row)] = (float)m[row][col];
        c[15] = 1;
        return c;
    }
};

// The bytes of the pixel that the centre of a face of the turned cube covers.
std::vector<uint8_t> faceCentre(const std::vector<uint8_t> &bgra, const Turn &turn, const Vector &centre)
{
    Vector p = turn * centre;
    return pixelAt(bgra, kSide, (int)floor((p[0] + 1) / 2 * kSide), (int)floor((p[1] + 1) / 2 * kSide));
}

}  // namespace

TEST(LitShaders, TheFaceTowardTheLightIsBrighterThanTheFaceAwayFromIt)
{
    HeldImage red(bgraImage(2, 2, filled(2, 2, {0, 0, 255, 255})));
    HeldImage noHighlight(bgraImage(2, 2, filled(2, 2, {0, 0, 0, 0})));
    HeldImage flatNormal(bgraImage(2, 2, filled(2, 2, {255, 128, 128, 255})));
    const struct {
        const char *what;
        std::function<QelShader()> make;
        std::vector<int> channels;  // BGRA indices that the light brightens
    } cases[] = {
        {"lit colour", [] { return QelShader_make_QelColor(color(0.8f, 0.8f, 0.8f, 1)); }, {0, 1, 2}},
        {"lit image", [&] { return QelShader_make_QelImage(red); }, {2}},
        {"lit image details", [&] { return QelShader_makeLitImageDetailsShader(red, 1, noHighlight, flatNormal); },
         {2}},
    };
    const Turn turn;
    const std::array<float, 16> modelview = turn.columnMajor();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeldShader shader(c.make());
        HeldImage image(
            QelImageRenderer_renderMesh(shader, QelMesh_makeCube(), modelview.data(), kSide, kSide, QelImageColorDepth_8));
        ASSERT_NE(image.value, nullptr);
        std::vector<uint8_t> bgra = bgraOf(image);
        std::vector<uint8_t> toward = faceCentre(bgra, turn, {-0.5, 0, 0});
        std::vector<uint8_t> away = faceCentre(bgra, turn, {0, -0.5, 0});
        EXPECT_EQ(toward[3], 255);
        EXPECT_EQ(away[3], 255);
        for (int channel : c.channels) {
            EXPECT_GT(toward[(size_t)channel], away[(size_t)channel] + 80) << "channel " << channel;
            EXPECT_GT(away[(size_t)channel], 0) << "ambient light, channel " << channel;
        }
    }
}
