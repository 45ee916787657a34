// kx-fake-gv-camera SERIAL [XML [ADDRESS]]: runs aravis's GigE Vision simulated
// camera on ADDRESS (127.0.0.1 when absent; an empty XML is the built-in
// description), prints "ready" once it answers, and runs until it is killed.
// Tests kill it to pull the camera's plug. Run it only in a private network
// namespace.
#include <arv.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s SERIAL [XML [ADDRESS]]\n", argv[0]);
        return 2;
    }
    const char *xml = argc >= 3 && argv[2][0] != '\0' ? argv[2] : nullptr;
    const char *address = argc == 4 ? argv[3] : "127.0.0.1";
    ArvGvFakeCamera *camera = arv_gv_fake_camera_new_full(address, argv[1], xml);
    if (!camera || !arv_gv_fake_camera_is_running(camera)) {
        printf("failed\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;)
        pause();
}
