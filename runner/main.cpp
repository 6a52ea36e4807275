#include "runner/zembra_program.h"

int main(int argc, char** argv)
{
    return zembra::runZembraProgram(argc, argv,
                                    {.desktopFileName = QStringLiteral("zembra"), .followsLoginItem = true});
}
