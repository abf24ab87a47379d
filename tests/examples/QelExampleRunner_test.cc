// The example runner (examples/runner.c) run as its user runs it, against the program: the
// pixels it reads of a shader whose image is known, and what it does with a shader that does
// not compile. Every run leaves nothing in its temporary folder.

#include "tests/tools/QelToolsTestSupport.h"
#include "tools/runner/QelChildProcess.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using qel::runner::ChildProcess;
using qel::runner::ProgramExit;

const std::string sourceDir = QEL_SOURCE_DIR;

struct ExampleRun {
    ProgramExit exit;
    std::string output;
    std::string errors;
    bool folderLeftEmpty = false;
};

// Runs the example with the shader text at the size; its temporary folder is one of the
// test's own.
ExampleRun runExample(const std::string &shader, uint32_t width, uint32_t height)
{
    qeltest::TemporaryFolder folder;
    std::string temporary = folder.path + "/tmp", shaderPath = folder.path + "/shader.frag";
    std::filesystem::create_directory(temporary);
    std::ofstream(shaderPath, std::ios::binary) << shader;
    ChildProcess example({{QEL_EXAMPLE_RUNNER, std::string(QEL_BUILD_DIR) + "/bin/SorvanePnTvnm", shaderPath,
                           std::to_string(width), std::to_string(height)},
                          {"TMPDIR=" + temporary},
                          folder.path + "/out",
                          folder.path + "/err",
                          {}});
    ExampleRun run;
    run.exit = example.wait(120);
    run.output = qeltest::fileText(folder.path + "/out");
    run.errors = qeltest::fileText(folder.path + "/err");
    run.folderLeftEmpty = std::filesystem::is_empty(temporary);
    return run;
}

// What the example prints for the gradient of examples/gradient.frag: red is x, green is y
// from the bottom, blue 51; the hash runs over R, G, B, A with the top row first.
std::string gradientLine(uint32_t width, uint32_t height)
{
    uint64_t hash = 0xcbf29ce484222325u;
    for (uint32_t row = 0; row < height; ++row)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t byte : {x, height - 1 - row, 51u, 255u})
                hash = (hash ^ byte) * 0x100000001b3u;
    char line[64];
    snprintf(line, sizeof line, "%ux%u %016llx\n", width, height, (unsigned long long)hash);
    return line;
}

TEST(ExampleRunner, ReadsThePixelsOfItsOwnShader)
{
    std::string gradient = qeltest::fileText(sourceDir + "/examples/gradient.frag");
    ASSERT_FALSE(gradient.empty());
    // The text travels as a JSON string: quotes, backslashes, tabs and other letters in it
    // must arrive as they were, or the shader would not compile.
    std::string escaped = "// \"quoted\", a \\ backslash,\ta tab, caf\xc3\xa9\n" + gradient;
    struct Case {
        const char *name;
        const std::string &shader;
        uint32_t width, height;
    } cases[] = {
        {"the gradient", gradient, 40, 24},
        {"the gradient, one column", gradient, 1, 7},
        {"the gradient behind characters that JSON escapes", escaped, 24, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExampleRun run = runExample(c.shader, c.width, c.height);
        EXPECT_TRUE(run.exit.exited && run.exit.status == 0) << describe(run.exit) << "\n" << run.errors;
        EXPECT_EQ(run.output, gradientLine(c.width, c.height));
        EXPECT_TRUE(run.folderLeftEmpty);
    }
}

TEST(ExampleRunner, AShaderThatDoesNotCompileGivesNoImageAndTheProgramStillStops)
{
    ExampleRun run = runExample("void main() { gl_FragColor = vec4(1.0; }\n", 8, 8);
    EXPECT_TRUE(run.exit.exited && run.exit.status == 1) << describe(run.exit);
    EXPECT_EQ(run.output, "");
    // The program's log says why; the runner sees only that the image is null.
    EXPECT_NE(run.errors.find("Couldn't compile a shader stage"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("there is no image (null)"), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find("the program ended"), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find("the program exited"), std::string::npos) << run.errors;
    EXPECT_TRUE(run.folderLeftEmpty);
}

}  // namespace
