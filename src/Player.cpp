#include "Player.h"

#include "log.h"

Player Player::INSTANCE;

// Plays nothing yet: no playlist can be loaded, so the player stays idle.

void Player::Init() {
    LogDebug(VB_PLAYLIST, "Player::Init()\n");
}

int Player::IsPlaying() const {
    return 0;
}

int Player::GetStatus() const {
    return RIX_STATUS_IDLE;
}

int Player::Process() {
    return 0;
}

void Player::ProcessMedia() {}

void Player::Cleanup() {}

std::string Player::GetPlaylistName() const {
    return "";
}

int Player::GetPosition() const {
    return 0;
}
