// kx-fake-gv-camera SERIAL [XML]: runs aravis's GigE Vision simulated camera on
// 127.0.0.1, prints "ready" once it answers, and runs until it is killed. Tests
// kill it to pull the camera's plug. Run it only in a private network namespace.
#include <arv.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s SERIAL [XML]\n", argv[0]);
        return 2;
    }
    ArvGvFakeCamera *camera = arv_gv_fake_camera_new_full("127.0.0.1", argv[1], argc == 3 ? argv[2] : nullptr);
    if (!camera || !arv_gv_fake_camera_is_running(camera)) {
        printf("failed\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;)
        pause();
}
