// Meshes drawn with shaders into images (QelImageRenderer_renderMesh), read back pixel by pixel.

#include "tests/gl/render/RenderTestSupport.h"

#include "platform/QelHeap.h"
#include "type/list/QelList_QelPoint2d.h"
#include "platform/QelLog.hh"
#include "type/QelMesh.h"

#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

using namespace rendertest;

namespace {

const int kSide = 64;

// Column-major matrices.
std::vector<float> scaled(float s)
{
    return {s, 0, 0, 0, 0, s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1};
}

std::vector<float> turnedAboutZ(double degrees)
{
    auto c = (float)cos(degrees * M_PI / 180), s = (float)sin(degrees * M_PI / 180);
    return {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// The BGRA bytes of a kSide x kSide render, bottom row first; empty when there is no image.
std::vector<uint8_t> render(QelShader shader, QelMesh mesh, const std::vector<float> &modelview)
{
    HeldImage image(
        QelImageRenderer_renderMesh(shader, mesh, modelview.data(), kSide, kSide, QelImageColorDepth_8));
    return image.value ? bgraOf(image) : std::vector<uint8_t>{};
}

std::vector<uint8_t> at(const std::vector<uint8_t> &bgra, int x, int y)
{
    auto p = bgra.begin() + (ptrdiff_t)(y * kSide + x) * 4;
    return std::vector<uint8_t>(p, p + 4);
}

// The pixel of a scene point (x and y from -1 to 1).
std::vector<uint8_t> atScene(const std::vector<uint8_t> &bgra, double x, double y)
{
    return at(bgra, (int)floor((x + 1) / 2 * kSide), (int)floor((y + 1) / 2 * kSide));
}

const std::vector<uint8_t> kRedPixel = {0, 0, 255, 255}, kClear = {0, 0, 0, 0};

}  // namespace

TEST(MeshRender, TheCubeInTheUnlitColourShaderCoversItsOutline)
{
    HeldShader red(QelShader_makeUnlitColorShader(color(1, 0, 0, 1)));
    // Face on, the cube of side 1 covers the middle half of each side: 32 x 32 pixels exactly.
    std::vector<uint8_t> bgra = render(red, QelMesh_makeCube(), scaled(1));
    ASSERT_EQ(bgra.size(), (size_t)kSide * kSide * 4);
    size_t covered = 0;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            bool inside = x >= 16 && x < 48 && y >= 16 && y < 48;
            EXPECT_EQ(at(bgra, x, y), inside ? kRedPixel : kClear) << x << ", " << y;
            covered += at(bgra, x, y) == kRedPixel;
        }
    EXPECT_EQ(covered, 32u * 32u);

    // Turned by 45 degrees about z it shows a diamond: |x| + |y| below the half diagonal (0.707).
    bgra = render(red, QelMesh_makeCube(), turnedAboutZ(45));
    const struct {
        double x, y;
        bool inside;
    } points[] = {
        {0, 0, true},      {0, 0.66, true},    {0.66, 0, true},      {-0.34, -0.34, true},
        {-0.42, 0.42, false}, {0.45, -0.45, false}, {0, 0.75, false}, {-0.75, 0, false},
    };
    for (const auto &p : points)
        EXPECT_EQ(atScene(bgra, p.x, p.y), p.inside ? kRedPixel : kClear) << p.x << ", " << p.y;
}

TEST(MeshRender, ACubeReadBackMovedAndUploadedAgainDrawsWhereItWasMoved)
{
    HeldShader red(QelShader_makeUnlitColorShader(color(1, 0, 0, 1)));
    // Every pixel red inside the 32 x 32 outline of a cube face on whose first column is `left`, else clear.
    auto expectCubeAt = [](const std::vector<uint8_t> &bgra, int left) {
        ASSERT_EQ(bgra.size(), (size_t)kSide * kSide * 4);
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                bool inside = x >= left && x < left + 32 && y >= 16 && y < 48;
                EXPECT_EQ(at(bgra, x, y), inside ? kRedPixel : kClear) << x << ", " << y;
            }
    };
    {
        HeldMesh moved(QelMesh_copyShallow(QelMesh_makeCube()));
        QelSubmesh &s = moved.value->submeshes[0];
        QelSubmesh_download(&s);
        ASSERT_NE(s.positions, nullptr);
        for (uint32_t v = 0; v < s.vertexCount; ++v)
            s.positions[4 * v] += 0.5f;  // half a side to the right: x from 0 to 1
        qel::log::Capture log;
        QelMesh_upload(moved);
        EXPECT_NE(s.elementBuffer, 0u);
        EXPECT_EQ(s.elementBuffer, QelMesh_makeCube()->submeshes[0].elementBuffer);
        expectCubeAt(render(red, moved.value, scaled(1)), 32);
        EXPECT_TRUE(log.lines().empty()) << log.messages()[0];
    }
    // The shared cube, whose buffers the copy shared and gave back, still draws in the middle.
    expectCubeAt(render(red, QelMesh_makeCube(), scaled(1)), 16);
}

TEST(MeshRender, TheFacesTowardsTheViewerHideTheOthersByCullingOrByDepth)
{
    HeldShader normals(normalShader());
    HeldMesh unculled(QelMesh_copyShallow(QelMesh_makeCube()));
    unculled.value->submeshes[0].faceCullingMode = 0;  // depth alone keeps the near faces
    for (QelMesh cube : {QelMesh_makeCube(), unculled.value}) {
        SCOPED_TRACE(cube == unculled.value ? "depth only" : "back faces culled");
        // Turned by 30 degrees about y: the +z face (colour (0.6, 0.6, 1)) covers x from -0.18 to
        // 0.68, the -x face ((0.2, 0.6, 0.6)) x from -0.68 to -0.18; the +x and -z faces, drawn
        // after them, would cover parts of both.
        std::vector<uint8_t> bgra = render(normals, cube, turnedAboutY(30));
        ASSERT_FALSE(bgra.empty());
        for (double y : {-0.4, 0.0, 0.4}) {
            EXPECT_EQ(atScene(bgra, 0.3, y), (std::vector<uint8_t>{255, 153, 153, 255})) << y;
            EXPECT_EQ(atScene(bgra, 0.6, y), (std::vector<uint8_t>{255, 153, 153, 255})) << y;
            EXPECT_EQ(atScene(bgra, -0.4, y), (std::vector<uint8_t>{153, 153, 51, 255})) << y;
            EXPECT_EQ(atScene(bgra, 0.75, y), kClear) << y;
        }
    }
}

TEST(MeshRender, TextureCoordinatesComeFromEitherQuadsRecords)
{
    HeldShader coordinates(fragmentShader(fragmentWriting("vec4(fragmentTextureCoordinate.xy, 0.0, 1.0)")));
    std::vector<uint8_t> full = render(coordinates, QelMesh_makeQuad(), scaled(2));
    ASSERT_EQ(full.size(), (size_t)kSide * kSide * 4);
    // Pixel centres: 0.5 / 64 of the way at the bottom left, 63.5 / 64 at the top right.
    EXPECT_EQ(at(full, 0, 0), (std::vector<uint8_t>{0, 2, 2, 255}));
    EXPECT_EQ(at(full, 63, 0), (std::vector<uint8_t>{0, 2, 253, 255}));
    EXPECT_EQ(at(full, 0, 63), (std::vector<uint8_t>{0, 253, 2, 255}));
    EXPECT_EQ(at(full, 63, 63), (std::vector<uint8_t>{0, 253, 253, 255}));
    EXPECT_EQ(render(coordinates, QelMesh_makeQuadWithoutNormals(), scaled(2)), full);
}

TEST(MeshRender, PointsAreSquaresOfTheirPrimitiveSize)
{
    QelList_QelPoint2d list = QelListCreate_QelPoint2d();
    QelRetain(list);
    QelListAppendValue_QelPoint2d(list, QelPoint2d_make(-0.5f, 0));
    QelListAppendValue_QelPoint2d(list, QelPoint2d_make(0.5f, 0.25f));
    HeldMesh points(QelMesh_make_QelPoint2d(list, QelMesh_Points, 0.25));
    QelRelease(list);
    const struct {
        double x, y;
        bool inside;
    } probes[] = {
        {-0.5, 0, true}, {-0.4, 0.1, true}, {-0.6, -0.1, true}, {-0.34, 0, false}, {-0.5, 0.16, false},
        {0.5, 0.25, true}, {0.5, 0, false}, {0, 0, false},
    };
    HeldShader red(QelShader_makeUnlitColorShader(color(1, 0, 0, 1)));
    std::vector<uint8_t> bgra = render(red, points.value, scaled(1));
    ASSERT_FALSE(bgra.empty());
    for (const auto &p : probes)
        EXPECT_EQ(atScene(bgra, p.x, p.y), p.inside ? kRedPixel : kClear) << p.x << ", " << p.y;

    // The lit colour shader's point program covers the same squares, opaque (its colour is
    // the lighting's, which a mesh without normals leaves to the shader).
    HeldShader lit(QelShader_makeLitColorShader(color(1, 0, 0, 1), color(1, 1, 1, 1), 0.5));
    bgra = render(lit, points.value, scaled(1));
    ASSERT_FALSE(bgra.empty());
    for (const auto &p : probes)
        EXPECT_EQ(atScene(bgra, p.x, p.y)[3], p.inside ? 255 : 0) << p.x << ", " << p.y;
}

TEST(MeshRender, MeshesThatCantBeDrawnGiveNoImage)
{
    HeldShader red(QelShader_makeUnlitColorShader(color(1, 0, 0, 1)));
    HeldShader trianglesOnly(fragmentShader(fragmentWriting("vec4(1.0)")));
    QelMesh notUploaded = QelMesh_make(1);
    notUploaded->submeshes[0] = QelSubmesh_make(3, 3);
    HeldMesh held(notUploaded);
    QelList_QelPoint2d one = QelListCreate_QelPoint2d();
    QelRetain(one);
    QelListAppendValue_QelPoint2d(one, QelPoint2d_make(0, 0));
    HeldMesh point(QelMesh_make_QelPoint2d(one, QelMesh_Points, 1));
    QelRelease(one);
    // Three vertices in an array buffer of one position: drawing them would read past its end.
    GLuint small = 0;
    gltest::perform([&](QelGlContextObj context) { small = QelGlPool_use(context, QelGlPool_ArrayBuffer, 16); });
    QelGlPool_retain(small);
    QelMesh tooSmall = QelMesh_make(1);
    tooSmall->submeshes[0] = QelSubmesh_makeGl(3, small, 16, 0, 0, 0, 0, 0, 0, 0, 0, QelMesh_IndividualTriangles);
    HeldMesh heldTooSmall(tooSmall);
    const struct {
        const char *what;
        QelShader shader;
        QelMesh mesh;
        const char *message;
    } cases[] = {
        {"no mesh", red, nullptr, "There is no mesh to draw."},
        {"not uploaded", red, notUploaded, "Submesh 0 of the mesh isn't uploaded"},
        {"buffer too small", red, tooSmall, "The array buffer of 16 bytes can't hold 3 vertices of 16 bytes"},
        {"no point program", trianglesOnly, point.value,
         "Failed to get attribute locations of 'test' for inputPrimitiveMode 'points'."},
        {"no shader", nullptr, QelMesh_makeCube(),
         "Failed to get attribute locations of '(no shader)' for inputPrimitiveMode 'individualTriangles'."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qel::log::Capture log;
        EXPECT_TRUE(render(c.shader, c.mesh, scaled(1)).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
}
