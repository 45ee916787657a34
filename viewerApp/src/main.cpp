// kxview: a live viewer and control panel for a KxAravis camera IOC.
#include <QApplication>
#include <QCommandLineParser>

#include "caRecord.h"
#include "mainWindow.h"

// Reads the command line into ViewerOptions, starts the Channel Access context and runs the window
// until the event loop ends. The second prefixes are appended to PREFIX: KX: with the default
// cam1: gives KX:cam1:. The window lives in an inner block, so it is destroyed, with its records
// and image source, while the context still exists; status is kept outside to survive that block.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("kxview");
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Shows the frames of a KxAravis camera IOC and its controls.\n"
        "PREFIX names the IOC's records: kxview KX: reads KX:cam1:..., KX:image1:... and KX:Pva1:Image.");
    parser.addHelpOption();
    parser.addPositionalArgument("PREFIX", "The records' prefix P, e.g. KX:");
    const QCommandLineOption cam("cam", "The camera records' second prefix R (default cam1:).", "R", "cam1:");
    const QCommandLineOption image("image", "The image records' second prefix (default image1:).", "R", "image1:");
    const QCommandLineOption pva("pva", "The pvAccess image channel (default PREFIX + Pva1:Image).", "CHANNEL");
    const QCommandLineOption ca("ca", "Frames from the image waveform over Channel Access, not from pvAccess.");
    const QCommandLineOption stats("stats-log", "A line of figures every second to FILE.", "FILE");
    const QCommandLineOption exitAfter("exit-after", "End after SECONDS.", "SECONDS");
    const QCommandLineOption commands("commands", "Read commands from standard input (scripts, tests).");
    parser.addOptions({cam, image, pva, ca, stats, exitAfter, commands});
    parser.process(app);
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1) {
        fprintf(stderr, "kxview: give one record prefix, e.g. kxview KX:\n");
        // showHelp() ends the process with status 2, so the code below can count on exactly one
        // positional argument.
        parser.showHelp(2);
    }
    const QString prefix = positional[0];
    kxview::ViewerOptions options;
    options.cam = prefix + parser.value(cam);
    options.image = prefix + parser.value(image);
    options.pvaChannel = parser.isSet(pva) ? parser.value(pva) : prefix + "Pva1:Image";
    options.overCa = parser.isSet(ca);
    options.statsLog = parser.value(stats);
    if (parser.isSet(exitAfter)) {
        bool ok = false;
        options.exitAfter = parser.value(exitAfter).toDouble(&ok);
        // Text that is no number and values of 0 or less are refused here, since 0 in the options
        // means no time limit.
        if (!ok || options.exitAfter <= 0) {
            fprintf(stderr, "kxview: --exit-after takes a number of seconds above 0\n");
            return 2;
        }
    }
    options.commands = parser.isSet(commands);

    // Frames of up to 5120 x 5120 x 3 16-bit samples over Channel Access.
    if (!qEnvironmentVariableIsSet("EPICS_CA_MAX_ARRAY_BYTES"))
        qputenv("EPICS_CA_MAX_ARRAY_BYTES", "160000000");
    // The array limit is set above because Channel Access reads it when a context starts. The
    // largest frame named there takes 5120 * 5120 * 3 * 2 = 157286400 bytes, which fits in
    // 160000000.
    kxview::CaContext context;
    int status;
    {
        kxview::MainWindow window(options);
        window.show();
        status = app.exec();
    }
    return status;
}
