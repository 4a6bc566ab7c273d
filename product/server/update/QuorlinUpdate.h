#pragma once
// The product's firmware update component: the installed image's version
// file and the installation entry point with its stage and result
// variables.

#include "update/ImageUpdate.h"

class QuorlinUpdate : public CImageUpdate {
public:
    explicit QuorlinUpdate(TRM::CServerDataEngine& engine);
    ~QuorlinUpdate() override;

    int UpdateUnit() override;

private:
    log4cpp::Category& m_QuorlinLogger;
};
