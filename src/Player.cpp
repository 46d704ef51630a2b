#include "Player.h"

Player Player::INSTANCE;

bool Player::IsPlaying() {
    int s = probeStatus;
    return s == 1 || s == 2 || s == 3 || s == 5;
}

int Player::GetStatus() {
    return probeStatus;
}
