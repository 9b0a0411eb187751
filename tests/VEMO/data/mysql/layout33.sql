-- A database of the 3.3 layout (numeric host and software ids) with the licence tables of 3.4,
-- without a schema version record: only the tables and columns the migrations touch, each row
-- chosen to show a step. Loaded with the mysql client.
CREATE TABLE `HOST` (`host_id` int NOT NULL AUTO_INCREMENT, `hostId` varchar(50),
  PRIMARY KEY (`host_id`)) ENGINE=MyISAM DEFAULT CHARSET=utf8;
-- c1 twice: the copy with the larger id goes.
INSERT INTO `HOST` VALUES (1, 'c1.example.org'), (2, 'c2.example.org'), (3, 'c1.example.org');
CREATE TABLE `SOFTWARE` (`software_id` int NOT NULL AUTO_INCREMENT, `softwareId` varchar(100),
  `displayName` varchar(100), `displayVersion` varchar(100), `uninstallString` varchar(200),
  `binaryName` varchar(100), PRIMARY KEY (`software_id`)) ENGINE=MyISAM DEFAULT CHARSET=utf8;
-- {APP} twice (the second goes), KB1 without a display name (named by its id), two ids with
-- one name and version (the second is a duplicate in the 4.0 layout).
INSERT INTO `SOFTWARE` VALUES (1, '{APP}', 'App', '2.0', 'uninst.exe', 'app.exe'),
  (2, '{APP}', 'App', '2.0', NULL, NULL), (3, 'KB1', '', NULL, NULL, NULL),
  (4, '{APP-COPY}', 'App', '2.0', NULL, NULL);
CREATE TABLE `SOFTWARE_CONFIG` (`config_id` int NOT NULL AUTO_INCREMENT, `host_id` int NOT NULL,
  `software_id` int NOT NULL, `audit_firstseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `audit_lastseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, `audit_state` TINYINT NOT NULL,
  `usageFrequency` int NOT NULL DEFAULT -1, `lastUsed` TIMESTAMP NULL,
  PRIMARY KEY (`config_id`)) ENGINE=MyISAM DEFAULT CHARSET=utf8;
INSERT INTO `SOFTWARE_CONFIG` (`config_id`, `host_id`, `software_id`, `audit_state`) VALUES
  (1, 1, 1, 1), (2, 2, 3, 1), (3, 2, 99, 0);
CREATE TABLE `HARDWARE_CONFIG_COMPUTER_SYSTEM` (`config_id` int NOT NULL AUTO_INCREMENT,
  `host_id` int NOT NULL, `hardware_id` int NOT NULL,
  `audit_firstseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `audit_lastseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, `audit_state` TINYINT NOT NULL,
  `serialNumber` varchar(50), PRIMARY KEY (`config_id`)) ENGINE=MyISAM DEFAULT CHARSET=utf8;
INSERT INTO `HARDWARE_CONFIG_COMPUTER_SYSTEM` (`host_id`, `hardware_id`, `audit_state`,
  `serialNumber`) VALUES (2, 1, 1, 'SN-2');
CREATE TABLE `HARDWARE_DEVICE_COMPUTER_SYSTEM` (`hardware_id` int NOT NULL AUTO_INCREMENT,
  `name` varchar(100), `vendorId` varchar(4), PRIMARY KEY (`hardware_id`))
  ENGINE=MyISAM DEFAULT CHARSET=utf8;
INSERT INTO `HARDWARE_DEVICE_COMPUTER_SYSTEM` VALUES (1, 'box', 'None');
CREATE TABLE `HARDWARE_INFO` (`config_id` int NOT NULL AUTO_INCREMENT, `host_id` int NOT NULL,
  `data` varchar(100), PRIMARY KEY (`config_id`)) ENGINE=MyISAM DEFAULT CHARSET=utf8;
INSERT INTO `HARDWARE_INFO` (`host_id`, `data`) VALUES (1, 'info of c1');
-- The product tables as 4.0 has them.
CREATE TABLE `PRODUCT` (`productId` varchar(50) NOT NULL, `productVersion` varchar(32) NOT NULL,
  `packageVersion` varchar(16) NOT NULL, `type` varchar(32) NOT NULL, `name` varchar(128) NOT NULL,
  PRIMARY KEY (`productId`, `productVersion`, `packageVersion`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
CREATE TABLE `WINDOWS_SOFTWARE_ID_TO_PRODUCT` (`windowsSoftwareId` VARCHAR(100) NOT NULL,
  `productId` varchar(50) NOT NULL, PRIMARY KEY (`windowsSoftwareId`, `productId`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
CREATE TABLE `PRODUCT_PROPERTY` (`productId` varchar(50) NOT NULL,
  `productVersion` varchar(32) NOT NULL, `packageVersion` varchar(16) NOT NULL,
  `propertyId` varchar(200) NOT NULL, `type` varchar(30) NOT NULL, `description` varchar(256),
  `multiValue` bool NOT NULL, `editable` bool NOT NULL,
  PRIMARY KEY (`productId`, `productVersion`, `packageVersion`, `propertyId`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
CREATE TABLE `PRODUCT_PROPERTY_VALUE` (`product_property_id` int NOT NULL AUTO_INCREMENT,
  `productId` varchar(50) NOT NULL, `productVersion` varchar(32) NOT NULL,
  `packageVersion` varchar(16) NOT NULL, `propertyId` varchar(200) NOT NULL, `value` text,
  `isDefault` bool, PRIMARY KEY (`product_property_id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
CREATE TABLE `OBJECT_TO_GROUP` (`object_to_group_id` int NOT NULL AUTO_INCREMENT,
  `groupType` varchar(30) NOT NULL, `groupId` varchar(100) NOT NULL,
  `objectId` varchar(255) NOT NULL, PRIMARY KEY (`object_to_group_id`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
-- The licence tables of 3.4: no types, licences used by hosts, pools of Windows software ids.
CREATE TABLE `LICENSE_CONTRACT` (`licenseContractId` VARCHAR(100) NOT NULL,
  `partner` varchar(100), `notes` varchar(1000), `conclusionDate` TIMESTAMP NULL,
  `notificationDate` TIMESTAMP NULL, `expirationDate` TIMESTAMP NULL,
  PRIMARY KEY (`licenseContractId`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `LICENSE_CONTRACT` (`licenseContractId`, `partner`) VALUES ('lc1', 'Vendor');
CREATE TABLE `SOFTWARE_LICENSE` (`softwareLicenseId` VARCHAR(100) NOT NULL,
  `licenseContractId` VARCHAR(100) NOT NULL, `licenseType` varchar(30),
  `boundToHost` varchar(50), `maxInstallations` int,
  `expirationDate` TIMESTAMP NOT NULL DEFAULT '2030-01-01 00:00:00',
  PRIMARY KEY (`softwareLicenseId`), FOREIGN KEY (`licenseContractId`) REFERENCES
  `LICENSE_CONTRACT` (`licenseContractId`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `SOFTWARE_LICENSE` (`softwareLicenseId`, `licenseContractId`, `licenseType`,
  `maxInstallations`) VALUES ('sl-retail', 'lc1', 'RETAIL', 1), ('sl-oem', 'lc1', 'OEM', 1);
CREATE TABLE `LICENSE_POOL` (`licensePoolId` VARCHAR(100) NOT NULL, `description` varchar(200),
  PRIMARY KEY (`licensePoolId`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `LICENSE_POOL` VALUES ('pool1', 'apps');
CREATE TABLE `SOFTWARE_LICENSE_TO_LICENSE_POOL` (`softwareLicenseId` VARCHAR(100) NOT NULL,
  `licensePoolId` VARCHAR(100) NOT NULL, `licenseKey` VARCHAR(100),
  PRIMARY KEY (`softwareLicenseId`, `licensePoolId`),
  FOREIGN KEY (`softwareLicenseId`) REFERENCES `SOFTWARE_LICENSE` (`softwareLicenseId`),
  FOREIGN KEY (`licensePoolId`) REFERENCES `LICENSE_POOL` (`licensePoolId`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `SOFTWARE_LICENSE_TO_LICENSE_POOL` VALUES ('sl-retail', 'pool1', 'RETAIL-KEY');
CREATE TABLE `PRODUCT_ID_TO_LICENSE_POOL` (`licensePoolId` VARCHAR(100) NOT NULL,
  `productId` VARCHAR(50) NOT NULL, PRIMARY KEY (`licensePoolId`, `productId`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
CREATE TABLE `LICENSE_USED_BY_HOST` (`softwareLicenseId` VARCHAR(100) NOT NULL,
  `licensePoolId` VARCHAR(100) NOT NULL, `hostId` varchar(50), `licenseKey` VARCHAR(100),
  `notes` VARCHAR(1024)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `LICENSE_USED_BY_HOST` VALUES ('sl-retail', 'pool1', 'c1.example.org', 'HOST-KEY',
  'desk'), ('', 'pool1', 'c2.example.org', NULL, NULL);
CREATE TABLE `WINDOWS_SOFTWARE_ID_TO_LICENSE_POOL` (`windowsSoftwareId` VARCHAR(100) NOT NULL,
  `licensePoolId` VARCHAR(100) NOT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `WINDOWS_SOFTWARE_ID_TO_LICENSE_POOL` VALUES ('{APP}', 'pool1'), ('{GONE}', 'pool1');
