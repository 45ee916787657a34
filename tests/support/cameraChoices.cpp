// kx-camera-choices CAMERA FEATURE: prints the entries of the camera's
// enumeration FEATURE, one per line, as aravis reads them; tests compare a
// record's states with it. "Fake_1" is aravis's in-process simulated camera.
// kx-camera-choices --xml: prints the simulated cameras' built-in GenICam
// description, for tests that give the GigE Vision one nodes of their own.
#include <arv.h>

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc == 2 && std::string(argv[1]) == "--xml") {
        ArvFakeCamera *fake = arv_fake_camera_new("XML");
        size_t size = 0;
        const char *xml = arv_fake_camera_get_genicam_xml(fake, &size);
        if (xml)
            fwrite(xml, 1, size, stdout);
        g_object_unref(fake);
        return xml ? 0 : 1;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: %s CAMERA FEATURE | --xml\n", argv[0]);
        return 2;
    }
    arv_enable_interface("Fake");
    GError *error = nullptr;
    ArvCamera *camera = arv_camera_new(argv[1], &error);
    if (!camera) {
        fprintf(stderr, "%s: %s\n", argv[1], error ? error->message : "not found");
        return 1;
    }
    guint n = 0;
    const char **entries = arv_device_dup_available_enumeration_feature_values_as_strings(
        arv_camera_get_device(camera), argv[2], &n, &error);
    if (!entries) {
        fprintf(stderr, "%s: %s\n", argv[2], error ? error->message : "no entries");
        return 1;
    }
    for (guint i = 0; i < n; ++i)
        printf("%s\n", entries[i]);
    g_free(entries);
    g_object_unref(camera);
    return 0;
}
