// Sound objects: every state (idle, audible, silent, limited), every slot,
// the audible-copy rule of endless sounds, and the warning of a play that
// was never stopped.
#include "sound_test.h"

namespace {

using namespace snd_test;

class SoundObject : public SoundTest {
 protected:
  void SetUp() override {
    SoundTest::SetUp();
    Setup({{"hit", Square(2000, 40)},
           {"hum", Sine(1103, 441), 0xFFFF},
           {"gone", ""},
           {"mute", Square(100, 10), 0, 0, 0, 0}});
    QPXSound::Init();
    ASSERT_TRUE(QPXSound::On);
  }
  unsigned Playing() const { return sos::SamplesPlaying(QPXSound::DriverHandle); }
  dword UseCount(int id) const { return QPXSound::Sounds.ptr()[id].useCount; }
};

TEST_F(SoundObject, CreateOnlyForSoundsOfTheTable) {
  EXPECT_FALSE(QPXSound::Create(-1).isValid());
  EXPECT_FALSE(QPXSound::Create(4).isValid());
  HClass<IQPXSound> gone = QPXSound::Create(2);  // its sample is missing
  ASSERT_TRUE(gone.isSet());
  EXPECT_FALSE(gone->play());
  EXPECT_TRUE(gone->isDone());
  EXPECT_EQ(gone->getId(), 0xFFFF);
  EXPECT_EQ(UseCount(2), 0u);
  gone.destroy();
}

TEST_F(SoundObject, AnIdleObjectAnswersFromItsRecord) {
  HClass<IQPXSound> o = QPXSound::Create(0);
  ASSERT_TRUE(o.isSet());
  EXPECT_FALSE(o->stop());
  EXPECT_TRUE(o->isDone());
  EXPECT_EQ(o->getId(), 0);
  EXPECT_EQ(o->getPitch(), 0x10000);
  EXPECT_EQ(o->getPan(), 0);
  EXPECT_EQ(o->getAux(), 0x8000);
  EXPECT_EQ(o->getVolume(), 0x7FFF);
  EXPECT_EQ(o->getUserData(), nullptr);
  int cookie = 0;
  EXPECT_EQ(o->setUserData(&cookie), nullptr);
  EXPECT_EQ(o->getUserData(), &cookie);
  EXPECT_EQ(o->setPitch(0x18000), 0x10000);
  EXPECT_EQ(o->getPitch(), 0x18000);
  EXPECT_EQ(o->setPan(-100), 0);
  EXPECT_EQ(o->getPan(), -100);
  EXPECT_EQ(o->setAux(1234), 0x8000);
  EXPECT_EQ(o->getAux(), 0x8000);
  // Volumes clamp to 0 ... 0x1FFFC and answer the previous one.
  EXPECT_EQ(o->setVolume(-5), 0x7FFF);
  EXPECT_EQ(o->getVolume(), 0);
  EXPECT_EQ(o->setVolume(0x30000), 0);
  EXPECT_EQ(o->getVolume(), 0x1FFFC);
  EXPECT_EQ(Playing(), 0u);
  o.destroy();
  EXPECT_EQ(Printed(), "");
}

TEST_F(SoundObject, AnAudibleObjectTalksToTheCard) {
  HClass<IQPXSound> o = QPXSound::Create(0);
  o->setPan(-0x4000);
  o->setPitch(0x20000);
  ASSERT_TRUE(o->play());
  EXPECT_EQ(Playing(), 1u);
  EXPECT_EQ(UseCount(0), 1u);
  EXPECT_TRUE(o->play());  // already playing: nothing more
  EXPECT_EQ(Playing(), 1u);
  EXPECT_EQ(UseCount(0), 1u);
  const int h = sos::FindSample(QPXSound::DriverHandle, 0);
  EXPECT_EQ(sos::GetSamplePan(QPXSound::DriverHandle, h), 0x4000u);
  EXPECT_EQ(o->getPan(), -0x4000);
  EXPECT_EQ(o->getPitch(), 0x20000);
  EXPECT_EQ(o->getId(), 0);
  EXPECT_EQ(o->getAux(), 0);
  EXPECT_EQ(o->setAux(300), 0x8000);
  EXPECT_EQ(o->getAux(), 300);
  EXPECT_EQ(o->setPitch(0x8000), 0x20000);
  EXPECT_EQ(sos::GetSamplePitch(QPXSound::DriverHandle, h), 0x8000u);
  EXPECT_EQ(o->setPan(0x7FFF), -0x4000);
  EXPECT_EQ(sos::GetSamplePan(QPXSound::DriverHandle, h), 0xFFFFu);
  EXPECT_EQ(o->setVolume(0x4000), 0x7FFF);
  EXPECT_EQ(sos::GetSampleVolume(QPXSound::DriverHandle, h), 0x7FFFu * 0x4000 / 32768);
  EXPECT_FALSE(o->isDone());
  EXPECT_TRUE(o->stop());
  EXPECT_EQ(Playing(), 0u);
  EXPECT_EQ(UseCount(0), 0u);
  EXPECT_TRUE(o->isDone());
  // It plays again after stopping, and finishes by itself.
  ASSERT_TRUE(o->play());
  Run(0.5);
  EXPECT_TRUE(o->isDone());
  EXPECT_EQ(UseCount(0), 0u);
  o.destroy();
}

TEST_F(SoundObject, VolumeZeroSilencesAndAVolumeStartsItAgain) {
  HClass<IQPXSound> o = QPXSound::Create(1);
  ASSERT_TRUE(o->play());
  const int first = sos::FindSample(QPXSound::DriverHandle, 1);
  Run(0.05);
  EXPECT_EQ(o->setVolume(0), 0x7FFF);
  EXPECT_EQ(Playing(), 0u);  // the card stopped it
  EXPECT_FALSE(o->isDone());  // silent objects play on
  EXPECT_EQ(UseCount(1), 0u);
  EXPECT_EQ(o->getAux(), 0x8000);
  EXPECT_EQ(o->setVolume(0x7FFF), 0);
  EXPECT_EQ(Playing(), 1u);
  EXPECT_EQ(UseCount(1), 1u);
  const int second = sos::FindSample(QPXSound::DriverHandle, 1);
  EXPECT_NE(second, first);  // a new start from the sample's beginning
  o->stop();
  // A start that is silent from the outset: the entry's volume is 0.
  HClass<IQPXSound> mute = QPXSound::Create(3);
  EXPECT_TRUE(mute->play());
  EXPECT_FALSE(mute->isDone());
  EXPECT_EQ(UseCount(3), 0u);
  EXPECT_EQ(Playing(), 0u);
  EXPECT_FALSE(QPXSound::Sounds.ptr()[3].data.isValid());  // loaded for nothing, freed again
  EXPECT_TRUE(mute->stop());
  EXPECT_TRUE(mute->isDone());
  // Master volume 0 makes a start silent too.
  QPXSound::SetVolume(0);
  EXPECT_TRUE(o->play());
  EXPECT_EQ(Playing(), 0u);
  QPXSound::SetVolume(256);
  o->setVolume(0x7FFF);
  EXPECT_EQ(Playing(), 1u);
  o.destroy();
  EXPECT_EQ(Printed(), "ISound 'hum' was never stopped.\n");
  mute.destroy();
}

TEST_F(SoundObject, AudibleCopiesOfAnEndlessSound) {
  // Copies 1-4 sound; beyond four only the 6th, 8th, 12th, 20th ...
  std::vector<HClass<IQPXSound>> copies;
  std::string heard;
  for (int i = 1; i <= 20; ++i) {
    copies.push_back(QPXSound::Create(1));
    const unsigned before = Playing();
    ASSERT_TRUE(copies.back()->play());
    heard += Playing() > before ? 'A' : 'l';
    EXPECT_EQ(UseCount(1), dword(i));
  }
  EXPECT_EQ(heard, "AAAAlAlAlllAlllllllA");
  Run(0.5);
  for (auto& c : copies) EXPECT_FALSE(c->isDone());  // limited ones never finish
  // A limited object: counted, playing, nothing on the card.
  EXPECT_EQ(copies[4]->getAux(), 0x8000);
  EXPECT_TRUE(copies[4]->stop());
  EXPECT_EQ(UseCount(1), 19u);
  for (auto& c : copies) c->stop();
  EXPECT_EQ(UseCount(1), 0u);
  EXPECT_EQ(Playing(), 0u);
  for (auto& c : copies) c.destroy();
  EXPECT_EQ(Printed(), "");
}

TEST_F(SoundObject, DestroyingAPlayingObjectWarnsAndStopsIt) {
  HClass<IQPXSound> other = QPXSound::Create(0);
  other->play();
  HClass<IQPXSound> o = QPXSound::Create(0);
  o->play();
  EXPECT_EQ(UseCount(0), 2u);
  o.destroy();
  EXPECT_EQ(Printed(), "ISound 'hit' was never stopped.\n");
  EXPECT_EQ(UseCount(0), 1u);
  EXPECT_EQ(Playing(), 1u);
  // One that has finished by itself goes quietly.
  Run(0.5);
  other.destroy();
  EXPECT_EQ(Printed(), "");
  EXPECT_EQ(UseCount(0), 0u);
}

TEST_F(SoundObject, TheCleanUpHookMayStopAnObjectBehindItsBack) {
  HClass<IQPXSound> o = QPXSound::Create(1);
  ASSERT_TRUE(o->play());
  QPXSound::FreeMem(0u);
  EXPECT_EQ(Playing(), 0u);
  EXPECT_TRUE(o->isDone());
  EXPECT_EQ(UseCount(1), 0u);
  // Objects survive compaction moving them; playing loads the sample again.
  QPXMEMTmp::Compress(0x7FFFFFFF, nullptr);
  ASSERT_TRUE(o->play());
  EXPECT_EQ(Playing(), 1u);
  o->stop();
  o.destroy();
}

}  // namespace
