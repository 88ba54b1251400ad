// kwin-keys KEY...: keys pressed and released through KWin's org_kde_kwin_fake_input, reaching
// the window with the keyboard focus as from a keyboard. KEY: a small letter, or Return, space,
// Shift_L.
// kwin-keys --click X Y: the pointer moved to X Y on the screen and its left button clicked
// there, as with a mouse.
#include "fake-input-client.h" // made by wayland-scanner from plasma-wayland-protocols

#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

// Filled in by global during main's first round trip, and left NULL where the compositor lacks the
// interface.
static struct org_kde_kwin_fake_input* fake;

// Binding above the offered version is a protocol error, so the lower of the two is taken: an
// offer of 2 binds 2, an offer of 6 binds 4.
static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
    (void)data;
    if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0)
        fake = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface,
                                version < 4 ? version : 4);
}
static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data, (void)registry, (void)name;
}
static const struct wl_registry_listener listener = {global, global_remove};

// Gives the kernel's key code, or -1 for a name it does not know. Letters need a table because the
// codes follow the rows of a keyboard, not the alphabet: "b" is index 1, which holds KEY_B.
static int code_of(const char* key) {
    static const int letters[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                    KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                    KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    if (strcmp(key, "Return") == 0)
        return KEY_ENTER;
    if (strcmp(key, "space") == 0)
        return KEY_SPACE;
    if (strcmp(key, "Shift_L") == 0)
        return KEY_LEFTSHIFT;
    if (strlen(key) == 1 && key[0] >= 'a' && key[0] <= 'z')
        return letters[key[0] - 'a'];
    return -1;
}

int main(int argc, char** argv) {
    struct wl_display* display = wl_display_connect(NULL);
    if (display == NULL) {
        fputs("kwin-keys: no Wayland display\n", stderr);
        return 1;
    }
    wl_registry_add_listener(wl_display_get_registry(display), &listener, NULL);
    // Returns after the globals have been announced, so fake is settled by the check below.
    wl_display_roundtrip(display);
    if (fake == NULL) {
        fputs("kwin-keys: the compositor offers no org_kde_kwin_fake_input\n", stderr);
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(fake, "kwin-keys", "test rig");
    if (argc == 4 && strcmp(argv[1], "--click") == 0) {
        // Whole pixels become Wayland's 24.8 fixed point: 100 is sent as 25600.
        org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_int(atoi(argv[2])),
                                                        wl_fixed_from_int(atoi(argv[3])));
        wl_display_roundtrip(display);
        usleep(30000);
        // Runs twice, with 1 for the press and 0 for the release. The round trip makes sure that
        // the compositor has handled each before the pause begins.
        for (uint32_t pressed = 1;; pressed = 0) {
            org_kde_kwin_fake_input_button(fake, BTN_LEFT, pressed);
            wl_display_roundtrip(display);
            usleep(30000);
            if (!pressed)
                break;
        }
        wl_display_disconnect(display);
        return 0;
    }
    // Names are checked one at a time, so the keys before an unknown one have already been sent
    // when the program ends with 2. Each key is released before the next is pressed: Shift_L does
    // not hold over a following letter.
    for (int i = 1; i < argc; i++) {
        const int code = code_of(argv[i]);
        if (code < 0) {
            fprintf(stderr, "kwin-keys: unknown key %s\n", argv[i]);
            return 2;
        }
        for (uint32_t pressed = 1;; pressed = 0) {
            org_kde_kwin_fake_input_keyboard_key(fake, (uint32_t)code, pressed);
            wl_display_roundtrip(display);
            usleep(20000);
            if (!pressed)
                break;
        }
    }
    wl_display_disconnect(display);
    return 0;
}
